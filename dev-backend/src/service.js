// The name this backend gives in the answers of /health and of its offline switch's /state, so
// that a script can tell it from another service holding the same port.
export const SERVICE = "tarnu-dev-backend";
