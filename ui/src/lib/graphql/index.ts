export { authLink, createGraphqlClient, errorLink, graphqlClient, isNetworkError, TOKEN_HEADER } from "./client";
export * from "./operations";
