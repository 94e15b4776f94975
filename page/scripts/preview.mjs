// Opens the built page in preview mode: node scripts/preview.mjs [folder] [port]   (defaults: dist, 5174)
import { join } from 'node:path';
import { fileURLToPath } from 'node:url';
import { serve } from './serve.mjs';

const here = fileURLToPath(new URL('..', import.meta.url));
const server = await serve(process.argv[2] ?? join(here, 'dist'), Number(process.argv[3] ?? 5174));
console.log(`Lumen preview: http://127.0.0.1:${server.address().port}/lumen.html`);
