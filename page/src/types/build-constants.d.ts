/** Address of the pdf.js worker module, fixed by the build. */
declare const LUMEN_PDF_WORKER_URL: string;
/** The program's version, CMake's project version. */
declare const LUMEN_VERSION: string;
