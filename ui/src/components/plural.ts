// A count with its noun in the form the number takes: "1 failed check", "2 failed checks",
// "1 entry", "3 entries". `many` is for nouns whose plural is not the noun with an "s".
export function plural(n: number, one: string, many: string = `${one}s`): string {
  return `${n} ${n === 1 ? one : many}`;
}
