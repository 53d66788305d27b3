// The demo account and its organization, made once in a new database.
import crypto from "node:crypto";

export const DEMO_EMAIL = "demo@tarnu.dev";
export const DEMO_PASSWORD = "Tarnu-demo-1";

export function seedDemo(store, accounts) {
  store.transaction(() => {
    const now = store.nowIso();
    const user = accounts.createUser({ email: DEMO_EMAIL, name: "Demo User", password: DEMO_PASSWORD, verified: true });
    store.run("UPDATE users SET department = ? WHERE id = ?", ["Engineering", user.id]);

    const org = crypto.randomUUID();
    store.run("INSERT INTO organizations (id, name, industry, size, created_at) VALUES (?, ?, ?, ?, ?)", [
      org,
      "Tarnu Demo",
      "Software",
      "1-10",
      now,
    ]);
    const member = crypto.randomUUID();
    store.run("INSERT INTO team_members (id, organization_id, user_id, role) VALUES (?, ?, ?, 'OWNER')", [member, org, user.id]);
    store.run("UPDATE users SET active_organization_id = ? WHERE id = ?", [org, user.id]);

    const client = crypto.randomUUID();
    store.run(
      `INSERT INTO clients (id, organization_id, name, email, phone, address, industry, billing_rate, notes, status)
       VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, 'ACTIVE')`,
      [client, org, "Acme Corporation", "projects@acme.example", "+1 555 0100", "1 Main Street, Springfield", "Retail", 85, "Demo client"],
    );
    const project = crypto.randomUUID();
    store.run(
      `INSERT INTO projects (id, organization_id, client_id, name, description, status, budget, start_date, end_date, created_at, updated_at)
       VALUES (?, ?, ?, ?, ?, 'ACTIVE', ?, ?, NULL, ?, ?)`,
      [project, org, client, "Website Redesign", "New marketing site for Acme", 12000, now, now, now],
    );
    const tasks = [
      ["Design landing page", "HIGH", "IN_PROGRESS", member],
      ["Implement sign-in", "MEDIUM", "TODO", member],
      ["Write release notes", "LOW", "TODO", null],
    ];
    for (const [name, priority, status, assignee] of tasks) {
      store.run(
        `INSERT INTO tasks (id, organization_id, project_id, name, description, priority, status, due_date, assigned_to, created_at)
         VALUES (?, ?, ?, ?, NULL, ?, ?, NULL, ?, ?)`,
        [crypto.randomUUID(), org, project, name, priority, status, assignee, now],
      );
    }
  });
}
