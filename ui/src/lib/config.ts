// Build settings of the program, fixed into the bundle by the build (vite.config.ts).
declare const __TARNU_BACKEND_URL__: string;
declare const __TARNU_GRAPHQL_URL__: string;

export const BACKEND_URL: string = __TARNU_BACKEND_URL__;
export const GRAPHQL_URL: string = __TARNU_GRAPHQL_URL__;
