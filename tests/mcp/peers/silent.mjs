// Reads its input and never answers (with --grandchild and --ignore-term as the others).
import { modes, options } from './serve.mjs';

modes(options());
process.stdin.on('data', () => {});
setInterval(() => {}, 1000);
