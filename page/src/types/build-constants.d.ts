/** Address of the pdf.js worker module, fixed by the build. */
declare const LUMEN_PDF_WORKER_URL: string;
