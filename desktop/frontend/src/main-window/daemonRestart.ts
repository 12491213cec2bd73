import { asSentence } from "../lib/plainFailure";

// The desktop's word to its windows that the daemon went away and is being brought back,
// and what the main window says meanwhile.
export const DAEMON_RESTART_EVENT = "wrenbox-daemon-restart";

export interface DaemonRestartPayload {
  /** starting: no daemon answers and one is being started; started: one answers again. */
  state: "starting" | "started" | "failed";
  /** Why the start failed, when it did. */
  failure?: string;
}

export const DAEMON_STARTING_TEXT = "The mail service stopped; starting it again...";
export const FOLDER_WAITS_TEXT = "Waiting for the mail service to start again...";

/** The shell's own sentence of why the start failed (never a daemon's status form). */
export function daemonStartFailedText(failure: string): string {
  return `The mail service stopped and could not be started again. ${asSentence(failure)}`;
}

/**
 * What the list of a folder that could not be read says in place of its messages; the
 * failure is already in plain words (errorText).
 */
export function unreadFolderText(failure: string, restarting: boolean): string {
  return restarting ? FOLDER_WAITS_TEXT : `This folder could not be read. ${asSentence(failure)}`;
}
