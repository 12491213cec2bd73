// What the command client hands its calls to, and what every backend answers: the shell's
// command bridge inside the desktop program, the demo backend in a browser.

/** A command's arguments: a JSON object with camelCase keys. */
export type CommandArgs = Record<string, unknown>;

/** Runs one native command; yields its JSON result or fails with its error. */
export interface CommandBackend {
  invoke(command: string, args: CommandArgs): Promise<unknown>;
}
