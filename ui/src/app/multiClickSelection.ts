// A double or triple click selects the word, or the whole block of text, nearest the pointer,
// even on a blank part of the page: the window then shows a stray highlight over the screen's
// labels. Only a text field's own words are selected by repeated clicks here; a text can still be
// selected by dragging over it.
const FIELD = "input, textarea, [contenteditable]:not([contenteditable='false'])";

export function keepMultiClicksToFields(doc: Document): () => void {
  const onMouseDown = (e: MouseEvent) => {
    if (e.detail < 2) return;
    const target = e.target instanceof Element ? e.target : null;
    if (target?.closest(FIELD)) return;
    e.preventDefault();
  };
  doc.addEventListener("mousedown", onMouseDown, true);
  return () => doc.removeEventListener("mousedown", onMouseDown, true);
}
