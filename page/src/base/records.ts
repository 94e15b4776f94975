// Values from outside the page's own code (a loaded document, a backend answer or event, a model's reply) are
// checked for being a plain object before their members are read.

export const isRecord = (value: unknown): value is Record<string, unknown> =>
  typeof value === 'object' && value !== null && !Array.isArray(value);
