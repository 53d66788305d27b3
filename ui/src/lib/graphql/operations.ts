// The backend operations the interface sends: names, variables and selections are the wire
// contract with the backend. The client appends `__typename` to every selection set.
import { gql } from "@apollo/client";

// Selections several operations ask for, written once. A fragment travels in the document of
// every operation that spreads it.

// A timer as the controller keeps it.
const TIMER_FIELDS = gql`
  fragment TimerFields on Timer {
    id
    status
    startTime
    lastResumedAt
    totalSeconds
    note
  }
`;

// A timer with the names its card shows.
const TIMER_WITH_NAMES = gql`
  fragment TimerWithNames on Timer {
    ...TimerFields
    task {
      id
      name
    }
    project {
      id
      name
    }
    client {
      id
      name
    }
  }
  ${TIMER_FIELDS}
`;

// The user's organizations and the one active, as the start dialog offers them.
const ORGANIZATION_CHOICE = gql`
  fragment OrganizationChoice on User {
    id
    activeOrganizationId
    activeOrganization {
      id
      name
    }
    organizations {
      id
      name
    }
  }
`;

// A project with its client, as kept for offline use.
const PROJECT_WITH_CLIENT = gql`
  fragment ProjectWithClient on Project {
    id
    name
    client {
      id
      name
    }
  }
`;

export const LOGIN = gql`
  mutation Login($input: LoginDto!) {
    login(input: $input) {
      setCookieHeader
      user {
        id
        email
        name
        emailVerified
        activeOrganizationId
      }
    }
  }
`;

export const LOGOUT = gql`
  mutation Logout {
    logout
  }
`;

export const ME = gql`
  query Me {
    me {
      id
      email
      name
      emailVerified
      activeOrganizationId
      department
      picture
      lastLoginAt
      organizations {
        id
        name
      }
    }
  }
`;

export const CREATE_ORGANIZATION = gql`
  mutation CreateOrganization($dto: OrganizationDto!) {
    createOrganization(dto: $dto) {
      id
      name
      industry
      size
      teamMembers {
        id
        role
        user {
          id
          name
          email
        }
      }
    }
  }
`;

export const CREATE_TIMER_ENTRY = gql`
  mutation CreateTimerEntry($dto: CreateTimerEntryDto!) {
    createTimerEntry(dto: $dto) {
      id
      status
      startTime
      endTime
      totalSeconds
      note
    }
  }
`;

export const START_TIMER = gql`
  mutation StartTimer($dto: CreateTimerDto!) {
    startTimer(dto: $dto) {
      ...TimerWithNames
    }
  }
  ${TIMER_WITH_NAMES}
`;

export const STOP_TIMER = gql`
  mutation StopTimer {
    stopTimer {
      clientId
      createdAt
      endTime
      id
      note
      projectId
      startTime
      status
      taskId
      totalSeconds
      userId
    }
  }
`;

export const PAUSE_TIMER = gql`
  mutation PauseTimer {
    pauseTimer {
      ...TimerWithNames
    }
  }
  ${TIMER_WITH_NAMES}
`;

export const RESUME_TIMER = gql`
  mutation ResumeTimer {
    resumeTimer {
      ...TimerWithNames
    }
  }
  ${TIMER_WITH_NAMES}
`;

export const ACTIVE_TIMER = gql`
  query ActiveTimer {
    activeTimer {
      ...TimerFields
    }
  }
  ${TIMER_FIELDS}
`;

export const LIST_CLIENT = gql`
  query ListClient($dto: ClientFilterDto!) {
    listClient(dto: $dto) {
      id
      name
      email
      phone
      address
      industry
      billingRate
      notes
      status
    }
  }
`;

export const GET_ALL_PROJECT = gql`
  query GetAllProject($dto: GetAllProjectsDto!) {
    getAllProject(dto: $dto) {
      currentPage
      totalPages
      projects {
        id
        name
        description
        status
        budget
        startDate
        endDate
        createdAt
        updatedAt
        client {
          id
          name
        }
      }
    }
  }
`;

export const GET_ALL_TASK = gql`
  query GetAllTask($dto: GetAllTaskDto!) {
    getAllTask(dto: $dto) {
      currentPage
      tasks {
        id
        name
        description
        priority
        status
        dueDate
        assignedTo
        assignedUser {
          id
          user {
            id
            name
            email
            picture
          }
        }
        project {
          id
          name
        }
      }
      totalPages
    }
  }
`;

export const GET_ORGANIZATIONS = gql`
  query GetOrganizations {
    me {
      ...OrganizationChoice
    }
  }
  ${ORGANIZATION_CHOICE}
`;

export const SWITCH_ORGANIZATION = gql`
  mutation SwitchOrganization($organizationId: String!) {
    switchOrganization(organizationId: $organizationId) {
      ...OrganizationChoice
    }
  }
  ${ORGANIZATION_CHOICE}
`;

export const GET_ORGANIZATIONS_FOR_OFFLINE = gql`
  query GetOrganizationsForOffline {
    getOrganizations {
      id
      name
      projects {
        ...ProjectWithClient
        tasks {
          id
          name
        }
      }
      tasks {
        id
        name
        project {
          ...ProjectWithClient
        }
      }
      clients {
        id
        name
      }
    }
  }
  ${PROJECT_WITH_CLIENT}
`;

export const TIMER_HISTORY = gql`
  query TimerHistory($dto: TimerHistoryDto!) {
    getTimerHistory(dto: $dto) {
      timers {
        id
        totalSeconds
        startTime
        status
        lastResumedAt
      }
      totalCount
    }
  }
`;

// Every document above, in the order of the contract.
export const OPERATIONS = {
  Login: LOGIN,
  Logout: LOGOUT,
  Me: ME,
  CreateOrganization: CREATE_ORGANIZATION,
  CreateTimerEntry: CREATE_TIMER_ENTRY,
  StartTimer: START_TIMER,
  StopTimer: STOP_TIMER,
  PauseTimer: PAUSE_TIMER,
  ResumeTimer: RESUME_TIMER,
  ActiveTimer: ACTIVE_TIMER,
  ListClient: LIST_CLIENT,
  GetAllProject: GET_ALL_PROJECT,
  GetAllTask: GET_ALL_TASK,
  GetOrganizations: GET_ORGANIZATIONS,
  SwitchOrganization: SWITCH_ORGANIZATION,
  GetOrganizationsForOffline: GET_ORGANIZATIONS_FOR_OFFLINE,
  TimerHistory: TIMER_HISTORY,
} as const;

export const TIMER_HISTORY_LIMIT = 500;

// Reply shapes the callers read.
export interface Organization {
  id: string;
  name?: string | null;
  __typename?: string;
}

export interface MeUser {
  id: string;
  email?: string | null;
  name?: string | null;
  emailVerified?: boolean | null;
  activeOrganizationId?: string | null;
  department?: string | null;
  picture?: string | null;
  lastLoginAt?: string | null;
  organizations?: Organization[] | null;
  __typename?: string;
}

export interface MeData {
  me: MeUser | null;
}

export interface LoginUser {
  id: string;
  email?: string | null;
  name?: string | null;
  emailVerified?: boolean | null;
  activeOrganizationId?: string | null;
  __typename?: string;
}

export interface LoginData {
  login: { setCookieHeader?: string | null; user?: LoginUser | null } | null;
}

export interface LoginVariables {
  input: { email: string; password: string };
}
