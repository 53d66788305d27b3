// The desktop client's seventeen operation documents as it sends them: each selection set
// below the root field ends with __typename, added by the client's cache, and selections that
// several operations share travel as fragments after the operation that spreads them.
const timerFields = "fragment TimerFields on Timer { id status startTime lastResumedAt totalSeconds note __typename }";
const timerWithNames = `fragment TimerWithNames on Timer { ...TimerFields task { id name __typename } project { id name __typename } client { id name __typename } __typename } ${timerFields}`;
const organizationChoice =
  "fragment OrganizationChoice on User { id activeOrganizationId activeOrganization { id name __typename } organizations { id name __typename } __typename }";
const projectWithClient = "fragment ProjectWithClient on Project { id name client { id name __typename } __typename }";

export const OPERATIONS = {
  Login: `mutation Login($input: LoginDto!) {
  login(input: $input) { setCookieHeader user { id email name emailVerified activeOrganizationId __typename } __typename }
}`,
  Logout: "mutation Logout { logout }",
  Me: `query Me {
  me { id email name emailVerified activeOrganizationId department picture lastLoginAt organizations { id name __typename } __typename }
}`,
  CreateOrganization: `mutation CreateOrganization($dto: OrganizationDto!) {
  createOrganization(dto: $dto) { id name industry size teamMembers { id role user { id name email __typename } __typename } __typename }
}`,
  CreateTimerEntry: `mutation CreateTimerEntry($dto: CreateTimerEntryDto!) {
  createTimerEntry(dto: $dto) { id status startTime endTime totalSeconds note __typename }
}`,
  StartTimer: `mutation StartTimer($dto: CreateTimerDto!) { startTimer(dto: $dto) { ...TimerWithNames __typename } } ${timerWithNames}`,
  StopTimer: `mutation StopTimer {
  stopTimer { clientId createdAt endTime id note projectId startTime status taskId totalSeconds userId __typename }
}`,
  PauseTimer: `mutation PauseTimer { pauseTimer { ...TimerWithNames __typename } } ${timerWithNames}`,
  ResumeTimer: `mutation ResumeTimer { resumeTimer { ...TimerWithNames __typename } } ${timerWithNames}`,
  ActiveTimer: `query ActiveTimer { activeTimer { ...TimerFields __typename } } ${timerFields}`,
  ListClient: `query ListClient($dto: ClientFilterDto!) {
  listClient(dto: $dto) { id name email phone address industry billingRate notes status __typename }
}`,
  GetAllProject: `query GetAllProject($dto: GetAllProjectsDto!) {
  getAllProject(dto: $dto) { currentPage totalPages projects { id name description status budget startDate endDate createdAt updatedAt client { id name __typename } __typename } __typename }
}`,
  GetAllTask: `query GetAllTask($dto: GetAllTaskDto!) {
  getAllTask(dto: $dto) { currentPage tasks { id name description priority status dueDate assignedTo assignedUser { id user { id name email picture __typename } __typename } project { id name __typename } __typename } totalPages __typename }
}`,
  GetOrganizations: `query GetOrganizations { me { ...OrganizationChoice __typename } } ${organizationChoice}`,
  SwitchOrganization: `mutation SwitchOrganization($organizationId: String!) { switchOrganization(organizationId: $organizationId) { ...OrganizationChoice __typename } } ${organizationChoice}`,
  GetOrganizationsForOffline: `query GetOrganizationsForOffline {
  getOrganizations { id name projects { ...ProjectWithClient tasks { id name __typename } __typename } tasks { id name project { ...ProjectWithClient __typename } __typename } clients { id name __typename } __typename }
}
${projectWithClient}`,
  TimerHistory: `query TimerHistory($dto: TimerHistoryDto!) {
  getTimerHistory(dto: $dto) { timers { id totalSeconds startTime status lastResumedAt __typename } totalCount __typename }
}`,
};
