export { createGraphqlClient, graphqlClient, isNetworkError } from "./client";
export {
  ACTIVE_TIMER,
  CREATE_TIMER_ENTRY,
  GET_ALL_PROJECT,
  GET_ALL_TASK,
  GET_ORGANIZATIONS,
  GET_ORGANIZATIONS_FOR_OFFLINE,
  LIST_CLIENT,
  LOGIN,
  LOGOUT,
  ME,
  PAUSE_TIMER,
  RESUME_TIMER,
  START_TIMER,
  STOP_TIMER,
  SWITCH_ORGANIZATION,
  TIMER_HISTORY,
  TIMER_HISTORY_LIMIT,
} from "./operations";
export type { LoginData, LoginUser, LoginVariables, MeData, MeUser, Organization } from "./operations";
