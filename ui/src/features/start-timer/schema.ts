import { z } from "zod";

export const NOTE_MAX_LENGTH = 200;

export const startTimerSchema = z.object({
  note: z.string().max(NOTE_MAX_LENGTH, "Note must be 200 characters or less").optional(),
  clientId: z.string().optional(),
  projectId: z.string().optional(),
  taskId: z.string().optional(),
});

export type StartTimerValues = z.infer<typeof startTimerSchema>;
