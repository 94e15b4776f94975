// How a failure reads on screen: the backend's sentences as they stand, the page's own checks and the engine's
// decoder failures with their kind.

/** A failure reported by the backend: its sentence is shown as it stands, never prefixed. */
export class BackendError extends Error {
  constructor(message: string) {
    super(message);
    this.name = 'BackendError';
  }
}

export function toBackendError(reason: unknown): BackendError {
  if (reason instanceof BackendError) return reason;
  if (reason instanceof Error) return new BackendError(reason.message);
  return new BackendError(typeof reason === 'string' ? reason : String(reason));
}

/** The text a flow that keeps the full failure shows: the backend's sentence unchanged; "Error: " and the message
 * for the page's own checks (plain Error); the engine's kind and message for decoder failures (TypeError,
 * SyntaxError, DOMException names such as EncodingError). */
export function fullErrorText(error: unknown): string {
  if (error instanceof BackendError) return error.message;
  if (error instanceof Error || (typeof DOMException !== 'undefined' && error instanceof DOMException)) {
    return `${error.name}: ${error.message}`;
  }
  return String(error);
}

/** The bare message, for showError. */
export function bareErrorText(error: unknown): string {
  if (error instanceof Error || (typeof DOMException !== 'undefined' && error instanceof DOMException)) {
    return error.message;
  }
  return String(error);
}
