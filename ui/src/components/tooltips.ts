// The page's tooltips for every `title` attribute.
//
// The window toolkit draws a `title`'s own tooltip from where the pointer last moved, and keeps
// it while the pointer rests, even after the element under it has gone (a list shown anew,
// another screen opened): the page cannot reach that tooltip, and taking the title away or
// listening for the pointer leaving a removed node changes nothing. So the page shows titles
// itself. While the pointer is over elements with a title, their titles move to
// `data-klv-title` (the toolkit then finds none) and, once the pointer rests, one tooltip of the
// page shows the innermost of them. It goes when the pointer leaves or presses, a key is pressed,
// anything scrolls, or the view under it changes: the element leaves the document, is hidden,
// covered or changed, or its title changes. The titles come back as soon as the tooltip goes, so
// that anything reading a title between two pointer moves finds it.

const STASH = "data-klv-title";
export const TOOLTIP_ID = "klv-tooltip";
export const SHOW_AFTER_MS = 500;

// Where the tooltip goes for a pointer at (x, y): below and right of it, kept inside the view.
export function tooltipPlace(
  x: number,
  y: number,
  tip: { width: number; height: number },
  view: { width: number; height: number },
): { left: number; top: number } {
  const gap = 4;
  let left = x + 12;
  let top = y + 18;
  if (left + tip.width + gap > view.width) left = Math.max(gap, view.width - tip.width - gap);
  if (top + tip.height + gap > view.height) top = Math.max(gap, y - tip.height - 8);
  return { left, top };
}

class Tooltips {
  // The elements with a title from the pointer's element outwards; chain[0] is the innermost.
  private chain: Element[] = [];
  private x = 0;
  private y = 0;
  private timer: ReturnType<typeof setTimeout> | null = null;
  private tip: HTMLElement | null = null;
  private readonly observer: MutationObserver;

  constructor(private readonly doc: Document) {
    this.observer = new MutationObserver((records) => this.changed(records));
    const opts = { capture: true, passive: true } as const;
    doc.addEventListener("pointerover", (e) => this.moved(e), opts);
    doc.addEventListener("pointermove", (e) => this.moved(e), opts);
    doc.addEventListener("pointerout", (e) => (e.relatedTarget === null ? this.hide() : undefined), opts);
    doc.addEventListener("pointerdown", () => this.hide(), opts);
    doc.addEventListener("keydown", () => this.hide(), opts);
    doc.addEventListener("wheel", () => this.hide(), opts);
    doc.addEventListener("scroll", () => this.hide(), opts);
    doc.defaultView?.addEventListener("blur", () => this.hide());
  }

  private moved(e: PointerEvent): void {
    this.x = e.clientX;
    this.y = e.clientY;
    const target = e.target instanceof Element ? e.target : null;
    const chain = titledChain(target);
    const same = chain.length === this.chain.length && chain.every((el, i) => el === this.chain[i]);
    if (!same) {
      this.hide();
      this.chain = chain;
      for (const el of chain) stash(el);
      if (chain.length > 0) this.observer.observe(this.doc.documentElement, { subtree: true, childList: true, attributes: true });
    }
    // Shown once the pointer rests on it; a tooltip already shown stays where it is.
    if (this.chain.length > 0 && this.tip === null) this.schedule();
  }

  private schedule(): void {
    if (this.timer !== null) clearTimeout(this.timer);
    this.timer = setTimeout(() => {
      this.timer = null;
      this.show();
    }, SHOW_AFTER_MS);
  }

  private show(): void {
    const anchor = this.chain[0];
    const text = anchor?.getAttribute(STASH) ?? "";
    if (!anchor || text === "" || !this.stillUnderPointer()) return;
    const tip = this.doc.createElement("div");
    tip.id = TOOLTIP_ID;
    tip.className = "klv-tooltip";
    tip.setAttribute("role", "tooltip");
    tip.textContent = text;
    this.doc.body.appendChild(tip);
    const view = this.doc.documentElement;
    const place = tooltipPlace(this.x, this.y, tip.getBoundingClientRect(), { width: view.clientWidth, height: view.clientHeight });
    tip.style.left = `${place.left}px`;
    tip.style.top = `${place.top}px`;
    this.tip = tip;
  }

  // The tooltip goes, and the titles are put back.
  hide(): void {
    if (this.timer !== null) clearTimeout(this.timer);
    this.timer = null;
    this.observer.disconnect();
    this.tip?.remove();
    this.tip = null;
    for (const el of this.chain) unstash(el);
    this.chain = [];
  }

  private stillUnderPointer(): boolean {
    const anchor = this.chain[0];
    if (!anchor || !anchor.isConnected) return false;
    const under = this.doc.elementFromPoint(this.x, this.y);
    return under !== null && anchor.contains(under);
  }

  // Anything changed while the pointer is over titled elements: the tooltip goes when the view
  // under it is no longer the one it was shown for (the element gone, hidden or covered, or a
  // title of it set anew).
  private changed(records: MutationRecord[]): void {
    if (this.chain.length === 0) return;
    const retitled = records.some((r) => r.type === "attributes" && r.attributeName === "title" && this.chain.includes(r.target as Element) && (r.target as Element).hasAttribute("title"));
    if (retitled || !this.stillUnderPointer()) this.hide();
  }
}

// The element and its ancestors that carry a title (put aside or not), innermost first.
function titledChain(start: Element | null): Element[] {
  const out: Element[] = [];
  for (let el = start; el !== null; el = el.parentElement) {
    if (el.id === TOOLTIP_ID) return [];
    if (el.hasAttribute("title") || el.hasAttribute(STASH)) out.push(el);
  }
  return out;
}

function stash(el: Element): void {
  const title = el.getAttribute("title");
  if (title === null) return;
  el.setAttribute(STASH, title);
  el.removeAttribute("title");
}

function unstash(el: Element): void {
  const kept = el.getAttribute(STASH);
  if (kept === null) return;
  el.removeAttribute(STASH);
  // A title the page set meanwhile is the newer one.
  if (!el.hasAttribute("title")) el.setAttribute("title", kept);
}

let installed: Tooltips | null = null;

// Installs the page's tooltips once; later calls do nothing.
export function installTooltips(doc: Document = document): void {
  if (installed === null) installed = new Tooltips(doc);
}
