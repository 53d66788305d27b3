// The GraphQL endpoint: the schema of schema.graphql, executed by graphql-js with the
// resolvers below over the store.
import crypto from "node:crypto";
import fs from "node:fs";

import {
  GraphQLError,
  Kind,
  SchemaMetaFieldDef,
  TypeMetaFieldDef,
  TypeNameMetaFieldDef,
  buildSchema,
  execute,
  getNamedType,
  getNullableType,
  getOperationAST,
  isInterfaceType,
  isListType,
  isObjectType,
  parse,
  validate,
  validateSchema,
} from "graphql";

import { HttpError, readJson, sendJson } from "./http.js";

export const SCHEMA_FILE = new URL("../schema.graphql", import.meta.url);

const gqlError = (message, code) => new GraphQLError(message, { extensions: { code } });
const unauthenticated = () => gqlError("Unauthorized", "UNAUTHENTICATED");
const badInput = (message) => gqlError(message, "BAD_USER_INPUT");
const notFound = (message) => gqlError(message, "NOT_FOUND");

const HISTORY_LIMIT_MAX = 1000;
const PAGE_LIMIT_DEFAULT = 100;

// ISO 8601 date-time with a time zone, returned in the one stored form (UTC, milliseconds, "Z").
const ISO_PATTERN = /^\d{4}-\d{2}-\d{2}T\d{2}:\d{2}(:\d{2}(\.\d{1,9})?)?(Z|[+-]\d{2}:\d{2})$/;
export function isoTime(value, field) {
  const ms = typeof value === "string" && ISO_PATTERN.test(value) ? Date.parse(value) : NaN;
  if (Number.isNaN(ms)) throw badInput(`${field} must be an ISO 8601 date-time with a time zone`);
  return new Date(ms).toISOString();
}

// Whole seconds from one stored time to another, never negative.
const secondsBetween = (from, to) => Math.max(0, Math.floor((Date.parse(to) - Date.parse(from)) / 1000));

function requireUser(ctx) {
  if (!ctx.user) throw unauthenticated();
  return ctx.user;
}

// Objects handed to graphql-js: rows mapped to the schema's field names; relations resolve
// lazily through the context's store.
const toUser = (row) => row && { kind: "User", row };
const toOrganization = (row) => row && { kind: "Organization", row };

function toTimer(row, now) {
  if (!row) return null;
  const running = row.status === "ACTIVE" && row.last_resumed_at ? secondsBetween(row.last_resumed_at, now) : 0;
  return {
    id: row.id,
    status: row.status,
    startTime: row.start_time,
    endTime: row.end_time,
    lastResumedAt: row.last_resumed_at,
    totalSeconds: row.accumulated_seconds + running,
    note: row.note,
    userId: row.user_id,
    taskId: row.task_id,
    projectId: row.project_id,
    clientId: row.client_id,
    createdAt: row.created_at,
    row,
  };
}

const toClient = (row) =>
  row && {
    id: row.id,
    name: row.name,
    email: row.email,
    phone: row.phone,
    address: row.address,
    industry: row.industry,
    billingRate: row.billing_rate,
    notes: row.notes,
    status: row.status,
  };

const toProject = (row) =>
  row && {
    id: row.id,
    name: row.name,
    description: row.description,
    status: row.status,
    budget: row.budget,
    startDate: row.start_date,
    endDate: row.end_date,
    createdAt: row.created_at,
    updatedAt: row.updated_at,
    row,
  };

const toTask = (row) =>
  row && {
    id: row.id,
    name: row.name,
    description: row.description,
    priority: row.priority,
    status: row.status,
    dueDate: row.due_date,
    assignedTo: row.assigned_to,
    row,
  };

const toMember = (row) => row && { id: row.id, role: row.role, row };

function byId(store, table, id) {
  return id ? store.get(`SELECT * FROM ${table} WHERE id = ?`, [id]) : undefined;
}

function memberships(store, userId) {
  return store.all(
    `SELECT organizations.* FROM organizations JOIN team_members ON team_members.organization_id = organizations.id
     WHERE team_members.user_id = ? ORDER BY organizations.created_at, organizations.name`,
    [userId],
  );
}

function isMember(store, userId, organizationId) {
  return Boolean(
    store.get("SELECT 1 AS yes FROM team_members WHERE user_id = ? AND organization_id = ?", [userId, organizationId]),
  );
}

// The organization the user works in: the active one while the user belongs to it.
function activeOrganizationId(store, user) {
  const fresh = byId(store, "users", user.id);
  const id = fresh?.active_organization_id;
  return id && isMember(store, user.id, id) ? id : null;
}

// A new timer row of the user, in the organization of its task (else the user's active one).
function insertTimer(store, user, { task, project, client }, note, { status, start, end, lastResumedAt, accumulated }) {
  const id = crypto.randomUUID();
  store.run(
    `INSERT INTO timers (id, user_id, organization_id, task_id, project_id, client_id, note, status,
       start_time, end_time, last_resumed_at, accumulated_seconds, created_at)
     VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)`,
    [
      id,
      user.id,
      task?.organization_id ?? activeOrganizationId(store, user),
      task?.id ?? null,
      project?.id ?? null,
      client,
      note ?? null,
      status,
      start,
      end,
      lastResumedAt,
      accumulated,
      store.nowIso(),
    ],
  );
  return id;
}

function openTimer(store, userId) {
  return store.get("SELECT * FROM timers WHERE user_id = ? AND status IN ('ACTIVE', 'PAUSED') ORDER BY start_time DESC", [
    userId,
  ]);
}

// Stops a running or paused timer, counting the current stretch.
function stopRow(store, row, now) {
  const extra = row.status === "ACTIVE" && row.last_resumed_at ? secondsBetween(row.last_resumed_at, now) : 0;
  store.run(
    "UPDATE timers SET status = 'STOPPED', end_time = ?, last_resumed_at = NULL, accumulated_seconds = ? WHERE id = ?",
    [now, row.accumulated_seconds + extra, row.id],
  );
}

function taskContext(store, user, taskId) {
  if (taskId === undefined || taskId === null || taskId === "") return { task: null, project: null, client: null };
  const task = byId(store, "tasks", taskId);
  if (!task || !isMember(store, user.id, task.organization_id)) throw badInput("Task not found");
  const project = byId(store, "projects", task.project_id) ?? null;
  return { task, project, client: project?.client_id ?? null };
}

function page(dto, rows) {
  const limit = dto.limit ?? PAGE_LIMIT_DEFAULT;
  const pageNo = dto.page ?? 1;
  if (!Number.isInteger(limit) || limit < 1) throw badInput("limit must be a positive number");
  if (!Number.isInteger(pageNo) || pageNo < 1) throw badInput("page must be a positive number");
  return {
    currentPage: pageNo,
    totalPages: Math.max(1, Math.ceil(rows.length / limit)),
    items: rows.slice((pageNo - 1) * limit, pageNo * limit),
  };
}

const contains = (text, search) => !search || String(text ?? "").toLowerCase().includes(String(search).toLowerCase());

function resolvers() {
  return {
    Query: {
      me: (_, __, ctx) => toUser(requireUser(ctx)),
      activeTimer: (_, __, ctx) => toTimer(openTimer(ctx.store, requireUser(ctx).id), ctx.store.nowIso()),
      listClient: (_, { dto }, ctx) => {
        const orgId = activeOrganizationId(ctx.store, requireUser(ctx));
        if (!orgId) return [];
        return ctx.store
          .all("SELECT * FROM clients WHERE organization_id = ? ORDER BY name", [orgId])
          .filter((c) => contains(c.name, dto.search) && (!dto.status || c.status === dto.status))
          .map(toClient);
      },
      getAllProject: (_, { dto }, ctx) => {
        const orgId = activeOrganizationId(ctx.store, requireUser(ctx));
        const rows = orgId
          ? ctx.store
              .all("SELECT * FROM projects WHERE organization_id = ? ORDER BY name", [orgId])
              .filter((p) => contains(p.name, dto.name))
          : [];
        const { currentPage, totalPages, items } = page(dto, rows);
        return { currentPage, totalPages, projects: items.map(toProject) };
      },
      getAllTask: (_, { dto }, ctx) => {
        const orgId = activeOrganizationId(ctx.store, requireUser(ctx));
        const rows = orgId
          ? ctx.store
              .all("SELECT * FROM tasks WHERE organization_id = ? ORDER BY name", [orgId])
              .filter((t) => contains(t.name, dto.name) && (!dto.projectId || t.project_id === dto.projectId))
          : [];
        const { currentPage, totalPages, items } = page(dto, rows);
        return { currentPage, totalPages, tasks: items.map(toTask) };
      },
      getOrganizations: (_, __, ctx) => memberships(ctx.store, requireUser(ctx).id).map(toOrganization),
      getTimerHistory: (_, { dto }, ctx) => {
        const user = requireUser(ctx);
        const start = isoTime(dto.startDate, "startDate");
        const end = isoTime(dto.endDate, "endDate");
        const limit = dto.limit ?? 500;
        if (!Number.isInteger(limit) || limit < 1 || limit > HISTORY_LIMIT_MAX) {
          throw badInput(`limit must be between 1 and ${HISTORY_LIMIT_MAX}`);
        }
        const where = "WHERE user_id = ? AND start_time >= ? AND start_time <= ?";
        const params = [user.id, start, end];
        const rows = ctx.store.all(`SELECT * FROM timers ${where} ORDER BY start_time DESC LIMIT ?`, [...params, limit]);
        const { n } = ctx.store.get(`SELECT COUNT(*) AS n FROM timers ${where}`, params);
        const now = ctx.store.nowIso();
        return { timers: rows.map((r) => toTimer(r, now)), totalCount: n };
      },
    },

    Mutation: {
      login: (_, { input }, ctx) => {
        const user = ctx.accounts.checkPassword(input.email, input.password);
        if (!user) throw gqlError("Invalid email or password", "INVALID_CREDENTIALS");
        if (!user.email_verified) throw gqlError("Email not verified", "EMAIL_NOT_VERIFIED");
        return ctx.store.transaction(() => {
          ctx.store.run("UPDATE users SET last_login_at = ? WHERE id = ?", [ctx.store.nowIso(), user.id]);
          const token = ctx.accounts.openSession(user.id);
          return { setCookieHeader: token, user: toUser(byId(ctx.store, "users", user.id)) };
        });
      },
      logout: (_, __, ctx) => {
        if (ctx.token) ctx.store.transaction(() => ctx.accounts.closeSession(ctx.token));
        return true;
      },
      createOrganization: (_, { dto }, ctx) => {
        const user = requireUser(ctx);
        const name = dto.name.trim();
        if (!name) throw badInput("name must not be empty");
        return ctx.store.transaction(() => {
          const id = crypto.randomUUID();
          ctx.store.run("INSERT INTO organizations (id, name, industry, size, created_at) VALUES (?, ?, ?, ?, ?)", [
            id,
            name,
            dto.industry ?? null,
            dto.size ?? null,
            ctx.store.nowIso(),
          ]);
          ctx.store.run("INSERT INTO team_members (id, organization_id, user_id, role) VALUES (?, ?, ?, 'OWNER')", [
            crypto.randomUUID(),
            id,
            user.id,
          ]);
          if (!activeOrganizationId(ctx.store, user)) {
            ctx.store.run("UPDATE users SET active_organization_id = ? WHERE id = ?", [id, user.id]);
          }
          return toOrganization(byId(ctx.store, "organizations", id));
        });
      },
      createTimerEntry: (_, { dto }, ctx) => {
        const user = requireUser(ctx);
        const start = isoTime(dto.startTime, "startTime");
        const end = isoTime(dto.endTime, "endTime");
        if (end < start) throw badInput("endTime must not be before startTime");
        const { task, project, client } = taskContext(ctx.store, user, dto.taskId);
        return ctx.store.transaction(() => {
          const id = insertTimer(ctx.store, user, { task, project, client }, dto.note, {
            status: "STOPPED",
            start,
            end,
            lastResumedAt: null,
            accumulated: secondsBetween(start, end),
          });
          return toTimer(byId(ctx.store, "timers", id), ctx.store.nowIso());
        });
      },
      startTimer: (_, { dto }, ctx) => {
        const user = requireUser(ctx);
        const { task, project, client } = taskContext(ctx.store, user, dto.taskId);
        return ctx.store.transaction(() => {
          const now = ctx.store.nowIso();
          const open = openTimer(ctx.store, user.id);
          if (open) stopRow(ctx.store, open, now);
          const id = insertTimer(ctx.store, user, { task, project, client }, dto.note, {
            status: "ACTIVE",
            start: now,
            end: null,
            lastResumedAt: now,
            accumulated: 0,
          });
          return toTimer(byId(ctx.store, "timers", id), now);
        });
      },
      stopTimer: (_, __, ctx) => {
        const user = requireUser(ctx);
        return ctx.store.transaction(() => {
          const open = openTimer(ctx.store, user.id);
          if (!open) throw gqlError("No active timer", "NO_ACTIVE_TIMER");
          const now = ctx.store.nowIso();
          stopRow(ctx.store, open, now);
          return toTimer(byId(ctx.store, "timers", open.id), now);
        });
      },
      pauseTimer: (_, __, ctx) => {
        const user = requireUser(ctx);
        return ctx.store.transaction(() => {
          const open = openTimer(ctx.store, user.id);
          if (!open || open.status !== "ACTIVE") throw gqlError("No active timer", "NO_ACTIVE_TIMER");
          const now = ctx.store.nowIso();
          ctx.store.run(
            "UPDATE timers SET status = 'PAUSED', last_resumed_at = NULL, accumulated_seconds = ? WHERE id = ?",
            [open.accumulated_seconds + secondsBetween(open.last_resumed_at ?? now, now), open.id],
          );
          return toTimer(byId(ctx.store, "timers", open.id), now);
        });
      },
      resumeTimer: (_, __, ctx) => {
        const user = requireUser(ctx);
        return ctx.store.transaction(() => {
          const open = openTimer(ctx.store, user.id);
          if (!open || open.status !== "PAUSED") throw gqlError("No paused timer", "NO_PAUSED_TIMER");
          const now = ctx.store.nowIso();
          ctx.store.run("UPDATE timers SET status = 'ACTIVE', last_resumed_at = ? WHERE id = ?", [now, open.id]);
          return toTimer(byId(ctx.store, "timers", open.id), now);
        });
      },
      switchOrganization: (_, { organizationId }, ctx) => {
        const user = requireUser(ctx);
        if (!isMember(ctx.store, user.id, organizationId)) throw notFound("Organization not found");
        ctx.store.transaction(() =>
          ctx.store.run("UPDATE users SET active_organization_id = ? WHERE id = ?", [organizationId, user.id]),
        );
        return toUser(byId(ctx.store, "users", user.id));
      },
    },

    User: {
      id: (u) => u.row.id,
      email: (u) => u.row.email,
      name: (u) => u.row.name,
      emailVerified: (u) => Boolean(u.row.email_verified),
      activeOrganizationId: (u, _, ctx) => activeOrganizationId(ctx.store, u.row),
      activeOrganization: (u, _, ctx) =>
        toOrganization(byId(ctx.store, "organizations", activeOrganizationId(ctx.store, u.row))) ?? null,
      department: (u) => u.row.department,
      picture: (u) => u.row.picture,
      lastLoginAt: (u) => u.row.last_login_at,
      organizations: (u, _, ctx) => memberships(ctx.store, u.row.id).map(toOrganization),
    },
    Organization: {
      id: (o) => o.row.id,
      name: (o) => o.row.name,
      industry: (o) => o.row.industry,
      size: (o) => o.row.size,
      teamMembers: (o, _, ctx) =>
        ctx.store.all("SELECT * FROM team_members WHERE organization_id = ? ORDER BY role, id", [o.row.id]).map(toMember),
      projects: (o, _, ctx) =>
        ctx.store.all("SELECT * FROM projects WHERE organization_id = ? ORDER BY name", [o.row.id]).map(toProject),
      tasks: (o, _, ctx) =>
        ctx.store.all("SELECT * FROM tasks WHERE organization_id = ? ORDER BY name", [o.row.id]).map(toTask),
      clients: (o, _, ctx) =>
        ctx.store.all("SELECT * FROM clients WHERE organization_id = ? ORDER BY name", [o.row.id]).map(toClient),
    },
    TeamMember: {
      user: (m, _, ctx) => toUser(byId(ctx.store, "users", m.row.user_id)),
    },
    Project: {
      client: (p, _, ctx) => toClient(byId(ctx.store, "clients", p.row.client_id)) ?? null,
      tasks: (p, _, ctx) =>
        ctx.store.all("SELECT * FROM tasks WHERE project_id = ? ORDER BY name", [p.row.id]).map(toTask),
    },
    Task: {
      assignedUser: (t, _, ctx) => toMember(byId(ctx.store, "team_members", t.row.assigned_to)) ?? null,
      project: (t, _, ctx) => toProject(byId(ctx.store, "projects", t.row.project_id)) ?? null,
    },
    Timer: {
      task: (t, _, ctx) => toTask(byId(ctx.store, "tasks", t.row.task_id)) ?? null,
      project: (t, _, ctx) => toProject(byId(ctx.store, "projects", t.row.project_id)) ?? null,
      client: (t, _, ctx) => toClient(byId(ctx.store, "clients", t.row.client_id)) ?? null,
    },
  };
}

export function loadSchema() {
  const schema = buildSchema(fs.readFileSync(SCHEMA_FILE, "utf8"));
  const problems = validateSchema(schema);
  if (problems.length) throw new Error(`schema.graphql: ${problems.map((p) => p.message).join("; ")}`);
  for (const [typeName, fields] of Object.entries(resolvers())) {
    const type = schema.getType(typeName);
    if (!type) throw new Error(`resolvers for unknown type ${typeName}`);
    const defined = type.getFields();
    for (const [field, resolve] of Object.entries(fields)) {
      if (!defined[field]) throw new Error(`resolver for unknown field ${typeName}.${field}`);
      defined[field].resolve = resolve;
    }
  }
  return schema;
}

// Bounds on what one request may ask for. Lists nest (organizations, their members, each
// member's user and organizations ...), so a short query can fan out into millions of resolver
// calls; these are checked on the parsed document before anything else looks at it.
export const MAX_QUERY_TOKENS = 5000;
export const MAX_QUERY_DEPTH = 8;
export const MAX_QUERY_COST = 50_000;
// What a list field is assumed to hold when the cost is counted.
const LIST_SIZE = 10;

function listWrappers(type) {
  let n = 0;
  for (let t = getNullableType(type); isListType(t); t = getNullableType(t.ofType)) n++;
  return n;
}

// The deepest nesting of fields and the cost (fields, list fields weighted by LIST_SIZE for
// each level of list) of the document's heaviest operation, fragments expanded. Unknown
// fields, types and fragments count as plain fields: validation, which runs after this, says
// what is wrong with them.
export function queryWeight(schema, document) {
  const fragments = new Map();
  for (const d of document.definitions) if (d.kind === Kind.FRAGMENT_DEFINITION) fragments.set(d.name.value, d);
  const memo = new Map();
  const visiting = new Set();
  const typeNamed = (name) => (name ? schema.getType(name) : undefined);
  const queryType = schema.getQueryType();
  // The introspection fields are fields like any other: "__schema" opens lists of types and
  // their fields, and costs what they hold.
  const fieldDef = (parent, name) => {
    if (name === TypeNameMetaFieldDef.name) return parent ? TypeNameMetaFieldDef : undefined;
    if (parent && parent === queryType && name === SchemaMetaFieldDef.name) return SchemaMetaFieldDef;
    if (parent && parent === queryType && name === TypeMetaFieldDef.name) return TypeMetaFieldDef;
    return isObjectType(parent) || isInterfaceType(parent) ? parent.getFields()[name] : undefined;
  };
  const weigh = (selectionSet, parent) => {
    let depth = 0;
    let cost = 0;
    for (const sel of selectionSet?.selections ?? []) {
      let w = { depth: 0, cost: 0 };
      if (sel.kind === Kind.FIELD) {
        const def = fieldDef(parent, sel.name.value);
        const inner = sel.selectionSet ? weigh(sel.selectionSet, def ? getNamedType(def.type) : undefined) : w;
        w = { depth: inner.depth + 1, cost: 1 + LIST_SIZE ** (def ? listWrappers(def.type) : 0) * inner.cost };
      } else if (sel.kind === Kind.INLINE_FRAGMENT) {
        w = weigh(sel.selectionSet, sel.typeCondition ? typeNamed(sel.typeCondition.name.value) : parent);
      } else if (sel.kind === Kind.FRAGMENT_SPREAD) {
        const name = sel.name.value;
        const fragment = fragments.get(name);
        if (memo.has(name)) w = memo.get(name);
        else if (fragment && !visiting.has(name)) {
          visiting.add(name);
          w = weigh(fragment.selectionSet, typeNamed(fragment.typeCondition.name.value));
          visiting.delete(name);
          memo.set(name, w);
        }
      }
      depth = Math.max(depth, w.depth);
      cost += w.cost;
    }
    return { depth, cost };
  };
  const roots = { query: schema.getQueryType(), mutation: schema.getMutationType(), subscription: schema.getSubscriptionType() };
  let heaviest = { depth: 0, cost: 0 };
  for (const d of document.definitions) {
    if (d.kind !== Kind.OPERATION_DEFINITION) continue;
    const w = weigh(d.selectionSet, roots[d.operation]);
    heaviest = { depth: Math.max(heaviest.depth, w.depth), cost: Math.max(heaviest.cost, w.cost) };
  }
  return heaviest;
}

const requestError = (status, message, code, extra = {}) => ({ status, body: { errors: [{ message, ...extra, extensions: { code } }] } });

// Runs one GraphQL request body ({query, variables, operationName}); returns the HTTP status
// and the reply. Malformed requests get 400 with errors and no data, as GraphQL servers answer.
export function runGraphql(schema, body, ctx) {
  if (body === null || typeof body !== "object" || Array.isArray(body)) {
    return requestError(400, "POST body must be a JSON object", "BAD_REQUEST");
  }
  const { query, variables, operationName } = body;
  if (typeof query !== "string" || query.trim() === "") {
    return requestError(400, "GraphQL operations must contain a non-empty `query`", "BAD_REQUEST");
  }
  if (variables !== undefined && variables !== null && (typeof variables !== "object" || Array.isArray(variables))) {
    return requestError(400, "`variables` must be a JSON object", "BAD_REQUEST");
  }
  if (operationName !== undefined && operationName !== null && typeof operationName !== "string") {
    return requestError(400, "`operationName` must be a string", "BAD_REQUEST");
  }
  let document;
  try {
    document = parse(query, { maxTokens: MAX_QUERY_TOKENS });
  } catch (e) {
    if (!(e instanceof GraphQLError)) return requestError(400, "The query could not be parsed", "GRAPHQL_PARSE_FAILED");
    return { status: 400, body: { errors: [withCode(e, "GRAPHQL_PARSE_FAILED")] } };
  }
  const { depth, cost } = queryWeight(schema, document);
  if (depth > MAX_QUERY_DEPTH) {
    return requestError(400, `Query is nested ${depth} levels deep; at most ${MAX_QUERY_DEPTH} are served`, "GRAPHQL_VALIDATION_FAILED");
  }
  if (cost > MAX_QUERY_COST) {
    return requestError(400, `Query would cost ${cost}; at most ${MAX_QUERY_COST} is served`, "GRAPHQL_VALIDATION_FAILED");
  }
  const invalid = validate(schema, document);
  if (invalid.length) {
    return { status: 400, body: { errors: invalid.map((e) => withCode(e, "GRAPHQL_VALIDATION_FAILED")) } };
  }
  const operation = getOperationAST(document, operationName ?? undefined);
  ctx.operation = operation?.name?.value ?? operationName ?? null;
  const result = execute({
    schema,
    document,
    variableValues: variables ?? undefined,
    operationName: operationName ?? undefined,
    contextValue: ctx,
  });
  if (!("data" in result)) {
    // Unknown operation or variables that do not fit their types: nothing ran.
    return { status: 400, body: { errors: result.errors.map((e) => withCode(e, "BAD_USER_INPUT")) } };
  }
  const errors = result.errors?.map((e) => withCode(e, "INTERNAL_SERVER_ERROR", ctx.log));
  return { status: 200, body: errors?.length ? { errors, data: result.data } : { data: result.data } };
}

function withCode(error, fallback, log) {
  const json = error.toJSON();
  if (!json.extensions?.code) {
    // An error thrown by a resolver without a code is a fault of this server: say so without
    // its details, and log it.
    if (fallback === "INTERNAL_SERVER_ERROR" && error.originalError && !(error.originalError instanceof GraphQLError)) {
      log?.(`resolver failed at ${error.path?.join(".")}: ${error.originalError.stack ?? error.originalError}`);
      json.message = "Internal server error";
    }
    json.extensions = { ...json.extensions, code: fallback };
  }
  return json;
}

export const GRAPHQL_BODY_LIMIT = 1024 * 1024;

export async function handleGraphql(req, res, { schema, store, accounts, log, gates }) {
  if (req.method !== "POST") {
    sendJson(res, 405, { errors: [{ message: "GraphQL requests are POST requests", extensions: { code: "METHOD_NOT_ALLOWED" } }] }, { Allow: "POST, OPTIONS" });
    return;
  }
  let body;
  try {
    body = await readJson(req, GRAPHQL_BODY_LIMIT);
  } catch (e) {
    if (!(e instanceof HttpError)) throw e;
    const extra = e.status === 413 ? { Connection: "close" } : {};
    sendJson(res, e.status, { errors: [{ message: e.message, extensions: { code: e.code } }] }, extra);
    return;
  }
  const token = req.headers["x-desktop-cookie"] || null;
  const drop = gates?.drops.get(body?.operationName);
  if (drop) {
    // Lost on its way, as a test asked: the connection closes with nothing run and no answer.
    drop.dropped++;
    log(`POST /graphql ${body.operationName} dropped`);
    res.destroy();
    return;
  }
  const failure = gates?.failures.get(body?.operationName) ?? gates?.failures.get("*");
  if (failure) {
    // A backend that breaks on this operation, as a test asked: nothing runs.
    failure.answered++;
    res.operationName = body?.operationName;
    sendJson(res, 500, { errors: [{ message: "Internal server error", extensions: { code: "INTERNAL_SERVER_ERROR" } }] });
    return;
  }
  const refusal = gates?.refusals.get(body?.operationName);
  if (refusal !== undefined) {
    // A backend that is up but will not do this now, as a test asked.
    res.operationName = body.operationName;
    sendJson(res, 200, { data: null, errors: [{ message: refusal, extensions: { code: "SERVICE_UNAVAILABLE" } }] });
    return;
  }
  const ctx = { store, accounts, log, token, user: token ? accounts.sessionUser(token) : null };
  const { status, body: reply } = runGraphql(schema, body, ctx);
  res.operationName = ctx.operation;
  // Done, but its reply kept back until the test lets it go (a program killed meanwhile never
  // learns what the backend did).
  const hold = gates?.holds.get(ctx.operation);
  if (hold) {
    hold.reached();
    const gaveUp = () => hold.abandoned++;
    res.once("close", gaveUp);
    await hold.released;
    res.off("close", gaveUp);
  }
  sendJson(res, status, reply);
}
