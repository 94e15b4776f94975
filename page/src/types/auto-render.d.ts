declare module 'katex/contrib/auto-render' {
  interface Delimiter {
    left: string;
    right: string;
    display: boolean;
  }
  interface AutoRenderOptions {
    delimiters?: Delimiter[];
    throwOnError?: boolean;
    trust?: boolean;
    errorCallback?: (message: string, error: unknown) => void;
    ignoredTags?: string[];
    ignoredClasses?: string[];
  }
  export default function renderMathInElement(element: HTMLElement, options?: AutoRenderOptions): void;
}

/** Address of the pdf.js worker module, fixed by the build. */
declare const LUMEN_PDF_WORKER_URL: string;
