// The editor's whole text as one string, kept from the changes of its transactions rather than
// joined again from the document's lines at each read. The page reads the text on every key (the
// draft, its name and unsaved mark, the checker), and joining a runbook of a quarter of a megabyte
// from its thousands of lines cost milliseconds a key, most on the first; here a read costs the
// changes since the last one, composed into one until then, and two slices of the string.
//
// A document position counts a line break as one character, so the string's offsets are the
// document's positions only while the separator is one character too. With "\r\n" the text is
// read from the document, once per document.
import type { ChangeSet, Text } from "@codemirror/state";

export class KeptText {
  private text: string;
  private doc: Text;
  private waiting: ChangeSet | null = null;

  // `text` is what `doc` was made from: split on the separator, it joins back to the same string.
  constructor(
    text: string,
    doc: Text,
    private readonly lineBreak: string,
  ) {
    this.text = text;
    this.doc = doc;
  }

  // A transaction changed the document into `doc`.
  changed(changes: ChangeSet, doc: Text): void {
    // Read from the document already.
    if (doc === this.doc) return;
    this.waiting = this.waiting === null ? changes : this.waiting.compose(changes);
    this.doc = doc;
  }

  // The text of `doc`, the editor's document now: one that this was not told of yet (a listener
  // that reads before the change reached this one) is read from the document itself.
  read(doc: Text): string {
    if (doc !== this.doc) {
      this.waiting = null;
      this.doc = doc;
      return (this.text = doc.sliceString(0, doc.length, this.lineBreak));
    }
    const changes = this.waiting;
    if (changes === null) return this.text;
    this.waiting = null;
    if (this.lineBreak.length !== 1) return (this.text = this.doc.sliceString(0, this.doc.length, this.lineBreak));
    let out = "";
    let at = 0;
    changes.iterChanges((fromA, toA, _fromB, _toB, inserted) => {
      out += this.text.slice(at, fromA) + inserted.sliceString(0, inserted.length, this.lineBreak);
      at = toA;
    });
    return (this.text = out + this.text.slice(at));
  }
}
