import { useMutation, useQuery } from "@apollo/client";
import { zodResolver } from "@hookform/resolvers/zod";
import { Briefcase, Clock, Info, LayoutGrid, Loader2, Play } from "lucide-react";
import { useEffect, useRef, useState, type FormEvent, type ReactNode } from "react";
import { Controller, useForm, useWatch, type Control } from "react-hook-form";
import { toast } from "sonner";

import {
  Alert,
  AlertDescription,
  Button,
  cn,
  Combobox,
  Dialog,
  DialogContent,
  DialogDescription,
  DialogHeader,
  DialogTitle,
  Label,
  Separator,
  Textarea,
  type ComboboxOption,
} from "@/components";
import { useNoteStore, useOfflineOrganizations } from "@/features/offline";
import { useTimerState, type StartTimerDto } from "@/features/timer";
import {
  GET_ALL_PROJECT,
  GET_ALL_TASK,
  GET_ORGANIZATIONS,
  LIST_CLIENT,
  loadActiveOrganization,
  storeActiveOrganization,
  SWITCH_ORGANIZATION,
  useAuth,
  type OfflineNamed,
  type OfflineOrganization,
  type Organization,
} from "@/lib";

import { NOTE_MAX_LENGTH, startTimerSchema, type StartTimerValues } from "./schema";
import { useDebouncedCallback } from "./useDebouncedCallback";

export const SEARCH_DEBOUNCE_MS = 1000;
// Keys typed just before a click on "Start Timer" may still be on their way to the page when
// the click arrives: the web engine hands the pointer on ahead of keys it still holds. The start
// therefore waits until the note has been still this long, and the button does not take the
// focus from the note, so those keys still land in it and are sent with it.
export const NOTE_SETTLE_MS = 250;

interface OrganizationsData {
  me?: {
    id: string;
    activeOrganizationId?: string | null;
    activeOrganization?: Organization | null;
    organizations?: Organization[] | null;
  } | null;
}
interface ClientsData {
  listClient?: OfflineNamed[] | null;
}
interface ProjectsData {
  getAllProject?: { projects?: OfflineNamed[] | null } | null;
}
interface TasksData {
  getAllTask?: { tasks?: OfflineNamed[] | null } | null;
}

const DEFAULT_VALUES: StartTimerValues = { note: "", clientId: "", projectId: "", taskId: undefined };

// The server's list when it gave one, else the cached organization's, narrowed by the applied
// search text.
function optionsOf(server: OfflineNamed[] | null | undefined, cached: OfflineNamed[] | null | undefined, search: string): ComboboxOption[] {
  const list = server && server.length > 0 ? server : (cached ?? []);
  const needle = search.toLowerCase();
  return list.filter((e) => !needle || (e.name ?? "").toLowerCase().includes(needle)).map((e) => ({ value: e.id, label: e.name ?? "" }));
}

function MessageLine({ text }: { text?: string }) {
  return text ? (
    <p role="alert" className="text-xs text-destructive">
      {text}
    </p>
  ) : null;
}

// One of the client, project and task pickers: a label, the picker bound to its form value, and
// the value's message line.
interface PickerFieldProps {
  control: Control<StartTimerValues>;
  name: "clientId" | "projectId" | "taskId";
  label: string;
  options: ComboboxOption[];
  onSearch: (text: string) => void;
  placeholder: string;
  searchPlaceholder: string;
  emptyText: string;
  disabled: boolean;
  error?: string;
}

function PickerField({ control, name, label, error, ...picker }: PickerFieldProps) {
  const id = `start-timer-${name.replace(/Id$/, "")}`;
  return (
    <div className="flex min-w-0 flex-col gap-1.5">
      <Label htmlFor={id}>{label}</Label>
      <Controller
        control={control}
        name={name}
        render={({ field }) => <Combobox id={id} value={field.value} onChange={field.onChange} {...picker} />}
      />
      <MessageLine text={error} />
    </div>
  );
}

// The server answered and the account has no organization, or neither the server nor the cache
// could name one.
function NoOrganizationNote({ serverAnswered }: { serverAnswered: boolean }) {
  return (
    <Alert role="status" className="bg-background px-2.5 py-1 [&>svg]:size-3.5">
      <Info />
      <AlertDescription className="text-xs">
        {serverAnswered
          ? "Your account doesn't belong to an organization yet. Ask an organization's admin to invite you."
          : "Your organizations could not be loaded. Check your connection, then open this dialog again."}
      </AlertDescription>
    </Alert>
  );
}

// The note's length under the field. It alone follows the typing: were the dialog to render
// again at every key, each key would cost as much as the whole dialog, and fast typing would
// fall behind what was typed (a click on "Start Timer" can then overtake the last keys).
// A paste that was cut to the limit turns it amber.
function NoteCount({ control, pasteCut }: { control: Control<StartTimerValues>; pasteCut: boolean }) {
  const note = useWatch({ control, name: "note" }) ?? "";
  const cut = pasteCut && note.length >= NOTE_MAX_LENGTH;
  return (
    <span className={cn("shrink-0 tabular-nums", cut ? "font-medium text-amber-700" : "text-muted-foreground")}>
      {note.length}/{NOTE_MAX_LENGTH}
    </span>
  );
}

// Said while the note still holds the whole limit after a paste that did not fit.
function PasteCutNotice({ control, pasteCut }: { control: Control<StartTimerValues>; pasteCut: boolean }) {
  const note = useWatch({ control, name: "note" }) ?? "";
  if (!pasteCut || note.length < NOTE_MAX_LENGTH) return null;
  return (
    <p role="status" className="text-amber-700">
      The pasted text was cut to {NOTE_MAX_LENGTH} characters.
    </p>
  );
}

function SectionHeading({ icon, children }: { icon: ReactNode; children: ReactNode }) {
  return (
    <div className="flex items-center gap-1.5 text-xs font-semibold tracking-wide text-muted-foreground uppercase [&_svg]:size-3.5">
      {icon}
      {children}
    </div>
  );
}

export function StartTimerDialog({ open, setOpen }: { open: boolean; setOpen(open: boolean): void }) {
  const { startTimer, isOnline } = useTimerState();
  const { loadOfflineData } = useOfflineOrganizations();
  const setNote = useNoteStore((s) => s.setNote);
  const userId = useAuth().user?.id;

  const [selectedOrganizationId, setSelectedOrganizationId] = useState("");
  // Whether the person has picked the organization; until then it is the default (see below).
  const [picked, setPicked] = useState(false);
  // The organization the backend last named as active, kept from an earlier answer.
  const [keptActive, setKeptActive] = useState<string | null>(null);
  const [clientSearch, setClientSearch] = useState("");
  const [projectSearch, setProjectSearch] = useState("");
  const [taskSearch, setTaskSearch] = useState("");
  const [offlineOrganizations, setOfflineOrganizations] = useState<OfflineOrganization[] | null>(null);
  const [offlineLoaded, setOfflineLoaded] = useState(false);
  // A paste that did not fit: the field keeps only the first NOTE_MAX_LENGTH characters.
  const [notePasteCut, setNotePasteCut] = useState(false);

  const {
    control,
    register,
    handleSubmit,
    reset,
    setValue,
    formState: { errors, isSubmitting },
  } = useForm<StartTimerValues>({ resolver: zodResolver(startTimerSchema), defaultValues: DEFAULT_VALUES });

  useEffect(() => {
    let live = true;
    void loadOfflineData().then((list) => {
      if (!live) return;
      setOfflineOrganizations(list);
      setOfflineLoaded(true);
    });
    void loadActiveOrganization(userId).then((id) => {
      if (live) setKeptActive(id);
    });
    return () => {
      live = false;
    };
    // Read once per opening (the dialog is created anew for each), and again only for another user.
  }, [loadOfflineData, userId]);

  const chosen = selectedOrganizationId !== "";
  const orgQuery = useQuery<OrganizationsData>(GET_ORGANIZATIONS, { errorPolicy: "all", fetchPolicy: "cache-and-network" });
  const [switchOrganization, { loading: switching }] = useMutation(SWITCH_ORGANIZATION);
  const clientsQuery = useQuery<ClientsData>(LIST_CLIENT, {
    variables: { dto: { search: clientSearch, status: "ACTIVE" } },
    fetchPolicy: "network-only",
    skip: !chosen,
  });
  const projectsQuery = useQuery<ProjectsData>(GET_ALL_PROJECT, { variables: { dto: { name: projectSearch } }, skip: !chosen });
  const tasksQuery = useQuery<TasksData>(GET_ALL_TASK, { variables: { dto: { name: taskSearch } }, skip: !chosen });

  // Offline, an answer kept from earlier in this run is no answer: it names the organization that
  // was active then, and the dialog goes by the stored organizations instead.
  const me = isOnline ? orgQuery.data?.me : undefined;
  const organizations: Organization[] =
    me?.organizations && me.organizations.length > 0
      ? me.organizations
      : me?.activeOrganization
        ? [me.activeOrganization]
        : offlineOrganizations && offlineOrganizations.length > 0
          ? offlineOrganizations.map(({ id, name }) => ({ id, name }))
          : [];
  const activeOrganizationId = me?.activeOrganization?.id || me?.activeOrganizationId || organizations[0]?.id || "";

  // The backend's answer names the active organization: kept, so that the dialog can offer it
  // when the backend cannot be asked.
  const serverActive = me ? me.activeOrganization?.id || me.activeOrganizationId || "" : "";
  useEffect(() => {
    if (userId && serverActive) void storeActiveOrganization(userId, serverActive);
  }, [userId, serverActive]);

  // Until the person picks one, the organization shown is the one the backend has active, since
  // that is where the timer starts: its answer once it gave one (replacing a default taken from
  // the cached list before it came), else the one it last named, else the first offered. A
  // default replaced takes the client, project and task chosen under it along.
  const keptInList = keptActive && organizations.some((o) => o.id === keptActive) ? keptActive : "";
  const defaultOrganizationId = (me ? activeOrganizationId : keptInList) || organizations[0]?.id || "";
  useEffect(() => {
    if (picked || !defaultOrganizationId || selectedOrganizationId === defaultOrganizationId) return;
    if (selectedOrganizationId) {
      setValue("clientId", "");
      setValue("projectId", "");
      setValue("taskId", "");
    }
    setSelectedOrganizationId(defaultOrganizationId);
  }, [picked, defaultOrganizationId, selectedOrganizationId, setValue]);

  const applyClientSearch = useDebouncedCallback(setClientSearch, SEARCH_DEBOUNCE_MS);
  const applyProjectSearch = useDebouncedCallback(setProjectSearch, SEARCH_DEBOUNCE_MS);
  const applyTaskSearch = useDebouncedCallback(setTaskSearch, SEARCH_DEBOUNCE_MS);

  const cached = offlineOrganizations?.find((o) => o.id === selectedOrganizationId);
  // The backend lists the clients, projects and tasks of the user's active organization: its
  // lists (fresh or cached) are offered for that organization only. Offline, or while another is
  // chosen (its switch failed, or is on its way), the chosen organization's stored lists are, so
  // that the task picked belongs to the organization shown.
  const listsFit = Boolean(me) && selectedOrganizationId === activeOrganizationId;
  const clientOptions = optionsOf(listsFit ? clientsQuery.data?.listClient : null, cached?.clients, clientSearch);
  const projectOptions = optionsOf(listsFit ? projectsQuery.data?.getAllProject?.projects : null, cached?.projects, projectSearch);
  const taskOptions = optionsOf(listsFit ? tasksQuery.data?.getAllTask?.tasks : null, cached?.tasks, taskSearch);
  const organizationOptions = organizations.map((o) => ({ value: o.id, label: o.name ?? "" }));

  const changeOrganization = async (id: string) => {
    if (!id) return;
    const announce = id !== activeOrganizationId && chosen && id !== selectedOrganizationId;
    setPicked(true);
    setSelectedOrganizationId(id);
    if (me && id !== activeOrganizationId) {
      try {
        await switchOrganization({ variables: { organizationId: id } });
        const ignored = () => undefined;
        await Promise.all([
          // Kept partial data aside, an answer with errors is a failed refetch.
          orgQuery.refetch().then((r) => {
            if (r.error) throw r.error;
            if (r.errors?.length) throw new Error(r.errors.map((e) => e.message).join("; "));
          }),
          clientsQuery.refetch({ dto: { status: "ACTIVE", search: clientSearch } }).catch(ignored),
          projectsQuery.refetch({ dto: { name: projectSearch } }).catch(ignored),
          tasksQuery.refetch({ dto: { name: taskSearch } }).catch(ignored),
        ]);
        if (announce) toast.success("Organization switched");
      } catch (e) {
        console.error("Failed to switch organization online, using offline data:", e);
      }
    }
    setValue("clientId", "");
    setValue("projectId", "");
    setValue("taskId", "");
    setClientSearch("");
    setProjectSearch("");
    setTaskSearch("");
  };

  const lastNoteKey = useRef(-Infinity);
  const starting = useRef(false);
  const submit = handleSubmit((values) => onSubmit(values));
  const startWhenTyped = async (e: FormEvent) => {
    e.preventDefault();
    if (starting.current) return;
    starting.current = true;
    try {
      for (let still = performance.now() - lastNoteKey.current; still < NOTE_SETTLE_MS; still = performance.now() - lastNoteKey.current) {
        await new Promise((settle) => setTimeout(settle, NOTE_SETTLE_MS - still));
      }
      await submit();
    } finally {
      starting.current = false;
    }
  };

  const onSubmit = async (values: StartTimerValues) => {
    const note = values.note ?? "";
    // Only the note and the task go to the controller; the organization acts through the switch.
    const dto: StartTimerDto = values.taskId ? { note, taskId: values.taskId } : { note };
    try {
      await startTimer(dto, selectedOrganizationId ? { organizationId: selectedOrganizationId } : {});
    } catch (e) {
      console.error("Error starting timer:", e);
      toast.error("Failed to start timer. Please try again.");
      return;
    }
    setNote(note);
    reset(DEFAULT_VALUES);
    setOpen(false);
  };

  const close = () => {
    reset(DEFAULT_VALUES);
    setSelectedOrganizationId("");
    setPicked(false);
    setClientSearch("");
    setProjectSearch("");
    setTaskSearch("");
    setOpen(false);
  };

  const off = !chosen;
  // Every control stays off without an organization; once both sources have answered, say why
  // and what to do, rather than leave a dialog of grey controls.
  const noOrganization = organizations.length === 0 && offlineLoaded && !orgQuery.loading;

  return (
    <Dialog open={open} onOpenChange={(next) => !next && close()} modal={false}>
      <DialogContent
        overlay={false}
        onInteractOutside={(e) => e.preventDefault()}
        // Centred like every dialog, at most 90% of the window high and scrolling when taller.
        // Spaced tightly, so that the whole form fits in the 600 px window without a scroll.
        className="max-h-[90vh] max-w-[calc(100%-1rem)] gap-2 overflow-y-auto px-4 py-3"
      >
        <DialogHeader>
          <DialogTitle className="flex items-center gap-2 text-base">
            <Clock className="size-4" />
            Start New Timer
          </DialogTitle>
          <DialogDescription>Configure your session details below.</DialogDescription>
        </DialogHeader>
        <Separator />
        <form className="flex min-w-0 flex-col gap-2" noValidate onSubmit={(e) => void startWhenTyped(e)}>
          <div className="flex min-w-0 flex-col gap-2 rounded-lg bg-muted p-2.5">
            <SectionHeading icon={<Briefcase />}>Context</SectionHeading>
            <div className="flex min-w-0 flex-col gap-1.5">
              <Label htmlFor="start-timer-organization">
                <span>
                  Organization <span className="text-destructive">*</span>
                </span>
              </Label>
              <Combobox
                id="start-timer-organization"
                options={organizationOptions}
                value={selectedOrganizationId}
                onChange={(id) => void changeOrganization(id)}
                placeholder="Select organization"
                searchPlaceholder="Search organizations..."
                emptyText="No organizations found."
                disabled={switching || organizations.length === 0}
              />
            </div>
            {noOrganization && <NoOrganizationNote serverAnswered={Boolean(me)} />}
            <div className="grid min-w-0 grid-cols-2 gap-2">
              <PickerField
                control={control}
                name="clientId"
                label="Client"
                options={clientOptions}
                onSearch={applyClientSearch}
                placeholder="Client"
                searchPlaceholder="Search..."
                emptyText="No results."
                disabled={off}
                error={errors.clientId?.message}
              />
              <PickerField
                control={control}
                name="projectId"
                label="Project"
                options={projectOptions}
                onSearch={applyProjectSearch}
                placeholder="Project"
                searchPlaceholder="Search..."
                emptyText="No results."
                disabled={off}
                error={errors.projectId?.message}
              />
            </div>
          </div>
          <SectionHeading icon={<LayoutGrid />}>Work</SectionHeading>
          <PickerField
            control={control}
            name="taskId"
            label="Task"
            options={taskOptions}
            onSearch={applyTaskSearch}
            placeholder="What are you working on?"
            searchPlaceholder="Search tasks..."
            emptyText="No tasks found."
            disabled={off}
            error={errors.taskId?.message}
          />
          <div className="flex min-w-0 flex-col gap-1.5">
            <Label htmlFor="start-timer-note">Note</Label>
            <Textarea
              id="start-timer-note"
              placeholder="Add details (optional)"
              maxLength={NOTE_MAX_LENGTH}
              disabled={off}
              // Nothing can be written without an organization: one line, and no count, make room
              // for the note that says why.
              className={cn("resize-none", noOrganization ? "min-h-9" : "min-h-14")}
              rows={noOrganization ? 1 : 2}
              aria-invalid={errors.note ? true : undefined}
              onPaste={(e) => {
                const field = e.currentTarget;
                const kept = field.value.length - (field.selectionEnd - field.selectionStart);
                setNotePasteCut(kept + e.clipboardData.getData("text").length > NOTE_MAX_LENGTH);
              }}
              onInput={() => (lastNoteKey.current = performance.now())}
              {...register("note")}
            />
            {!noOrganization && (
              <div className="flex items-start justify-between gap-2 text-xs">
                <div className="min-w-0">
                  <MessageLine text={errors.note?.message} />
                  {!errors.note && <PasteCutNotice control={control} pasteCut={notePasteCut} />}
                </div>
                <NoteCount control={control} pasteCut={notePasteCut} />
              </div>
            )}
          </div>
          <Separator />
          <Button type="submit" className="w-full" disabled={off || isSubmitting} onMouseDown={(e) => e.preventDefault()}>
            {isSubmitting ? <Loader2 className="animate-spin" /> : <Play />}
            {isSubmitting ? "Starting..." : "Start Timer"}
          </Button>
        </form>
      </DialogContent>
    </Dialog>
  );
}
