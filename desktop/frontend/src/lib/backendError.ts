/** The failure value of the browser fallback backend; its message is the text shown. */
export class BackendError extends Error {
  constructor(message: string) {
    super(message);
    this.name = "BackendError";
  }
}
