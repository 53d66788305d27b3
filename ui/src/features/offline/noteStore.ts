// The note typed in the start dialog, kept in the webview's local storage so that it survives
// a restart. Without local storage the note lives in memory only (with a warning at each change).
import { create } from "zustand";
import { createJSONStorage, persist, type StateStorage } from "zustand/middleware";

export const NOTE_STORAGE_KEY = "timer-note-storage";

export interface NoteState {
  note: string;
  setNote(note: string): void;
  resetNote(): void;
}

// Local storage that can be reached but refuses a write (full, or denied) must not make
// `setNote` throw: the note is kept in memory and the refusal is logged.
const tolerantLocalStorage = (): StateStorage => {
  const storage = window.localStorage;
  return {
    getItem: (name) => storage.getItem(name),
    setItem: (name, value) => {
      try {
        storage.setItem(name, value);
      } catch (e) {
        console.warn(`Unable to save '${name}' to local storage; keeping it in memory only:`, e);
      }
    },
    removeItem: (name) => storage.removeItem(name),
  };
};

export const useNoteStore = create<NoteState>()(
  persist(
    (set) => ({
      note: "",
      setNote: (note) => set({ note }),
      resetNote: () => set({ note: "" }),
    }),
    {
      name: NOTE_STORAGE_KEY,
      version: 0,
      storage: createJSONStorage(tolerantLocalStorage),
      partialize: (state) => ({ note: state.note }),
    },
  ),
);
