// The signed-in user the screens' tests sign in with (the shape the Me query answers).
export const DEMO_USER = {
  id: "u1",
  email: "demo@tarnu.dev",
  name: "Demo",
  emailVerified: true,
  activeOrganizationId: "o1",
  department: null,
  picture: null,
  lastLoginAt: null,
  organizations: [],
  __typename: "User",
};
