// The demo account, made once in a new database: two organizations with their clients,
// projects and tasks, and a fortnight of finished work so that its totals of today, this week
// and last week are not empty. The entries are placed relative to the moment of seeding in the
// machine's local time, as the client computes its periods.
import crypto from "node:crypto";

export const DEMO_EMAIL = "demo@tarnu.dev";
export const DEMO_PASSWORD = "Tarnu-demo-1";

// Organization, its clients, its projects (by client) and their tasks. The first organization
// is the active one.
const ORGANIZATIONS = [
  {
    name: "Tarnu Demo",
    industry: "Software",
    size: "1-10",
    clients: [
      { name: "Acme Corporation", email: "projects@acme.example", phone: "+1 555 0100", address: "1 Main Street, Springfield", industry: "Retail", rate: 85, notes: "Demo client" },
      { name: "Globex Industries", email: "it@globex.example", phone: "+1 555 0142", address: "42 Harbour Road, Cypress Creek", industry: "Manufacturing", rate: 95, notes: null },
    ],
    projects: [
      {
        name: "Website Redesign",
        client: "Acme Corporation",
        description: "New marketing site for Acme",
        budget: 12000,
        tasks: [
          ["Design landing page", "HIGH", "IN_PROGRESS", true],
          ["Implement sign-in", "MEDIUM", "TODO", true],
          ["Write release notes", "LOW", "TODO", false],
        ],
      },
      {
        name: "Mobile App",
        client: "Globex Industries",
        description: "Field-service app for Globex technicians",
        budget: 30000,
        tasks: [
          ["Build onboarding flow", "HIGH", "IN_PROGRESS", true],
          ["Fix crash on launch", "URGENT", "IN_PROGRESS", true],
        ],
      },
    ],
  },
  {
    name: "Northwind Studio",
    industry: "Design",
    size: "11-50",
    clients: [
      { name: "Contoso Ltd", email: "brand@contoso.example", phone: "+44 20 7946 0018", address: "7 Mill Lane, Bristol", industry: "Consulting", rate: 70, notes: null },
      { name: "Fabrikam", email: "hello@fabrikam.example", phone: "+49 30 901820", address: "Torstraße 5, Berlin", industry: "Furniture", rate: 60, notes: "Pays on receipt" },
    ],
    projects: [
      {
        name: "Brand Refresh",
        client: "Contoso Ltd",
        description: "Logo, colours and type for Contoso",
        budget: 8000,
        tasks: [
          ["Logo concepts", "HIGH", "IN_PROGRESS", true],
          ["Style guide", "MEDIUM", "TODO", true],
        ],
      },
      {
        name: "Product Photos",
        client: "Fabrikam",
        description: "Catalogue photography, spring collection",
        budget: 3500,
        tasks: [["Edit photo set", "LOW", "TODO", false]],
      },
    ],
  },
];

// A working day's entries by weekday (0 = Sunday): start "HH:MM", end "HH:MM", task, note,
// and minutes paused within the entry (not counted).
export const WORKDAYS = {
  1: [
    ["09:05", "10:50", "Design landing page", "Hero section layout", 0],
    ["11:00", "12:30", "Implement sign-in", null, 0],
    ["13:30", "16:45", "Build onboarding flow", "Welcome screens", 15],
  ],
  2: [
    ["08:45", "11:15", "Logo concepts", "Three directions for review", 0],
    ["11:30", "12:10", "Write release notes", null, 0],
    ["13:15", "17:20", "Fix crash on launch", "Null session on cold start", 20],
  ],
  3: [
    ["09:30", "12:00", "Implement sign-in", null, 0],
    ["13:00", "14:25", "Style guide", "Colour tokens", 10],
    ["14:40", "17:05", "Design landing page", null, 0],
  ],
  4: [
    ["09:00", "10:15", "Edit photo set", "First forty images", 0],
    ["10:30", "12:45", "Build onboarding flow", null, 0],
    ["13:45", "15:30", "Design landing page", "Responsive breakpoints", 0],
  ],
  5: [
    ["09:15", "11:40", "Fix crash on launch", null, 0],
    ["12:30", "14:00", "Write release notes", "Notes for the next release", 0],
  ],
  // A weekend day is worked only when it is the day of seeding.
  6: [["10:00", "11:30", "Logo concepts", "Weekend sketches", 0]],
  0: [["10:00", "11:30", "Logo concepts", "Weekend sketches", 0]],
};

const MINUTE = 60_000;
// Today's entries end this long before the moment of seeding; shorter ones are left out.
const TODAY_MARGIN_MS = 5 * MINUTE;
const SHORTEST_MS = 5 * MINUTE;
// The longest entry that stands in for a day none of whose entries has ended yet.
const FILL_IN_MS = 45 * MINUTE;

function at(day, hhmm) {
  const [h, m] = hhmm.split(":").map(Number);
  return new Date(day.getFullYear(), day.getMonth(), day.getDate(), h, m, 0, 0).getTime();
}

// Local midnight `days` days after that of `date` (calendar days, right across a change of
// daylight-saving time).
function midnight(date, days = 0) {
  return new Date(date.getFullYear(), date.getMonth(), date.getDate() + days);
}

// The finished entries to seed at `nowMs`: {start, end, task, note, seconds}, oldest first.
// Every working day (Monday to Friday) of last week and of this week before today is worked
// in full; today only up to shortly before now, and when none of its entries has ended by
// then (none begun, or one cut under five minutes), one short entry just before now stands in
// for them. Only a database made in the first two seconds after midnight has nothing of today.
export function demoEntries(nowMs) {
  const now = new Date(nowMs);
  const today = midnight(now);
  const weekStart = midnight(today, -((today.getDay() + 6) % 7));
  const entries = [];
  for (let day = midnight(weekStart, -7); day < today; day = midnight(day, 1)) {
    if (day.getDay() === 0 || day.getDay() === 6) continue;
    for (const [from, to, task, note, pausedMin] of WORKDAYS[day.getDay()]) {
      const start = at(day, from);
      const end = at(day, to);
      entries.push({ start, end, task, note, seconds: (end - start) / 1000 - pausedMin * 60 });
    }
  }
  const latest = nowMs - TODAY_MARGIN_MS;
  let todayCount = 0;
  for (const [from, to, task, note, pausedMin] of WORKDAYS[today.getDay()]) {
    const start = at(today, from);
    const end = Math.min(at(today, to), latest);
    if (end - start < SHORTEST_MS) continue;
    // An entry cut short by now keeps no pause.
    const paused = end === at(today, to) ? pausedMin * 60 : 0;
    // Now is rarely on a whole second: the backend books whole seconds only.
    entries.push({ start, end, task, note, seconds: Math.floor((end - start) / 1000) - paused });
    todayCount++;
  }
  if (todayCount === 0) {
    // Shortly after midnight five minutes before now is still yesterday: the entry then ends
    // halfway between midnight and now, so that a database made at any hour has some of today.
    const elapsed = nowMs - today.getTime();
    const end = nowMs - Math.min(TODAY_MARGIN_MS, Math.floor(elapsed / 2));
    const start = Math.max(today.getTime(), end - FILL_IN_MS);
    const seconds = Math.floor((end - start) / 1000);
    if (seconds > 0) entries.push({ start, end, task: "Write release notes", note: "Early start", seconds });
  }
  return entries;
}

export function seedDemo(store, accounts) {
  store.transaction(() => {
    const now = store.nowIso();
    const user = accounts.createUser({ email: DEMO_EMAIL, name: "Demo User", password: DEMO_PASSWORD, verified: true });
    store.run("UPDATE users SET department = ? WHERE id = ?", ["Engineering", user.id]);

    const tasks = new Map();
    ORGANIZATIONS.forEach((org, index) => {
      const orgId = crypto.randomUUID();
      // Created a second apart, so that their order (by creation) is the order above.
      store.run("INSERT INTO organizations (id, name, industry, size, created_at) VALUES (?, ?, ?, ?, ?)", [
        orgId,
        org.name,
        org.industry,
        org.size,
        store.nowIso(index * 1000 - ORGANIZATIONS.length * 1000),
      ]);
      const member = crypto.randomUUID();
      store.run("INSERT INTO team_members (id, organization_id, user_id, role) VALUES (?, ?, ?, ?)", [
        member,
        orgId,
        user.id,
        index === 0 ? "OWNER" : "MEMBER",
      ]);
      if (index === 0) store.run("UPDATE users SET active_organization_id = ? WHERE id = ?", [orgId, user.id]);

      const clients = new Map();
      for (const c of org.clients) {
        const id = crypto.randomUUID();
        clients.set(c.name, id);
        store.run(
          `INSERT INTO clients (id, organization_id, name, email, phone, address, industry, billing_rate, notes, status)
           VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, 'ACTIVE')`,
          [id, orgId, c.name, c.email, c.phone, c.address, c.industry, c.rate, c.notes],
        );
      }
      for (const p of org.projects) {
        const projectId = crypto.randomUUID();
        const clientId = clients.get(p.client);
        store.run(
          `INSERT INTO projects (id, organization_id, client_id, name, description, status, budget, start_date, end_date, created_at, updated_at)
           VALUES (?, ?, ?, ?, ?, 'ACTIVE', ?, ?, NULL, ?, ?)`,
          [projectId, orgId, clientId, p.name, p.description, p.budget, now, now, now],
        );
        for (const [name, priority, status, assigned] of p.tasks) {
          const id = crypto.randomUUID();
          tasks.set(name, { id, orgId, projectId, clientId });
          store.run(
            `INSERT INTO tasks (id, organization_id, project_id, name, description, priority, status, due_date, assigned_to, created_at)
             VALUES (?, ?, ?, ?, NULL, ?, ?, NULL, ?, ?)`,
            [id, orgId, projectId, name, priority, status, assigned ? member : null, now],
          );
        }
      }
    });

    for (const e of demoEntries(store.clock())) {
      const task = tasks.get(e.task);
      const start = new Date(e.start).toISOString();
      const end = new Date(e.end).toISOString();
      store.run(
        `INSERT INTO timers (id, user_id, organization_id, task_id, project_id, client_id, note, status,
           start_time, end_time, last_resumed_at, accumulated_seconds, created_at)
         VALUES (?, ?, ?, ?, ?, ?, ?, 'STOPPED', ?, ?, NULL, ?, ?)`,
        [crypto.randomUUID(), user.id, task.orgId, task.id, task.projectId, task.clientId, e.note, start, end, e.seconds, start],
      );
    }
  });
}
