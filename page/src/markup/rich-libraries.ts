// The reply formatting libraries, bundled as one chunk that the page fetches after its first frame (rich.ts).

export { default as DOMPurify } from 'dompurify';
export { default as katex } from 'katex';
export { Marked } from 'marked';
