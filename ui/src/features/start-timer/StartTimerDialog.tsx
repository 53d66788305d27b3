export function StartTimerDialog(_props: { open: boolean; setOpen(open: boolean): void }) {
  return null;
}
