// The program's version lives in one place: the project() line of the top CMakeLists.txt. CMake hands it to the
// page build in LUMEN_VERSION; a build or test run by hand reads the same line.
import { readFileSync } from 'node:fs';

export function projectVersion() {
  if (process.env.LUMEN_VERSION) return process.env.LUMEN_VERSION;
  const cmake = readFileSync(new URL('../../CMakeLists.txt', import.meta.url), 'utf8');
  const found = cmake.match(/^project\(\s*\w+\s+VERSION\s+([0-9.]+)/m);
  if (!found) throw new Error('CMakeLists.txt names no project version');
  return found[1];
}
