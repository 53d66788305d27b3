// Cleaning what a person types while they type it. Only characters are taken out: the ones kept
// stay in the order typed, and the caret stays after the same character it followed, so the next
// key lands where the person expects it.

// For each index of a text, whether its character stays.
export type Keeps = (text: string) => (index: number) => boolean;

// Everything but leading and trailing white space.
export const outsideBlanks: Keeps = (text) => {
  const first = text.length - text.trimStart().length;
  const end = text.trimEnd().length;
  return (i) => i >= first && i < end;
};

// Digits only.
export const digitsOnly: Keeps = (text) => (i) => text[i] >= "0" && text[i] <= "9";

function keptOf(text: string, keep: (index: number) => boolean): string {
  let kept = "";
  for (let i = 0; i < text.length; i++) if (keep(i)) kept += text[i];
  return kept;
}

// Applies `keeps` to the text of `input` and returns what stays, at most `max` characters. The
// input is rewritten only when something was taken out, with its caret and selection moved back by
// the characters taken out before them. An input that has no caret position to read (an e-mail
// input) keeps its text as typed: rewriting it would leave the caret wherever the engine puts it,
// so only the value returned is cleaned.
//
// The limit is applied here, after the cleaning, and not by the input's own length limit: that one
// cuts a paste before anything is taken out of it, so a pasted "378 686" would lose its last digit.
// Past the limit, the characters left out are the last ones put in, those just before the caret
// (the input's own limit refuses the same keys); without a caret, the last ones.
export function keepTyped(input: HTMLInputElement, keeps: Keeps, max = Infinity): string {
  const typed = input.value;
  const start = input.selectionStart;
  const end = input.selectionEnd;
  const cleaned = keeps(typed);
  let over = -max;
  for (let i = 0; i < typed.length; i++) if (cleaned(i)) over++;
  const dropped = new Set<number>();
  for (let i = (end ?? typed.length) - 1; over > 0 && i >= 0; i--) {
    if (cleaned(i)) {
      dropped.add(i);
      over--;
    }
  }
  for (let i = typed.length - 1; over > 0 && i >= 0; i--) {
    if (cleaned(i) && !dropped.has(i)) {
      dropped.add(i);
      over--;
    }
  }
  const keep = (i: number) => cleaned(i) && !dropped.has(i);
  const kept = keptOf(typed, keep);
  if (kept === typed) return typed;
  if (start === null || end === null) return kept;
  const keptBefore = (offset: number) => {
    let n = 0;
    for (let i = 0; i < offset; i++) if (keep(i)) n++;
    return n;
  };
  const direction = input.selectionDirection ?? undefined;
  input.value = kept;
  input.setSelectionRange(keptBefore(start), keptBefore(end), direction);
  return kept;
}

// Shows the cleaned text in `input` once the person has left it. Only an input without a caret
// position (an e-mail input) can still show characters `keeps` takes out: they stay on screen while
// it is typed in (its value, as the engine hands it on, is cleaned already).
export function showKept(input: HTMLInputElement, keeps: Keeps): void {
  if (input.selectionStart !== null) return;
  const kept = keptOf(input.value, keeps(input.value));
  // An engine that compares the new text with the value it already cleaned leaves the screen as it
  // is when the two are equal; emptying the input first makes it draw the text anew.
  input.value = "";
  input.value = kept;
}
