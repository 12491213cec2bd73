import type { Page } from "@playwright/test";

/** A native command's fixed answer: its result, or its failure text. */
export type Answer = { ok: unknown } | { error: string };

export interface StandInShellOptions {
  windowLabel?: string;
  /** Whether the shell says the window is painted in software (no GPU). */
  paintsInSoftware?: boolean;
  /**
   * Answers by command name; an answer under "command:mailbox" is given in
   * place of the command's own when the call's mailbox argument is that text,
   * and one under "command:first part" when the call asks for the first part.
   */
  answers: Record<string, Answer>;
  /** Commands whose answers wait until the test releases them. */
  held?: string[];
  /** Built-in shell functions ("event:emit_to", ...) that fail with the given text. */
  failingCalls?: Record<string, string>;
}

export interface ShellRecord {
  invokes: Array<[string, Record<string, unknown>]>;
  calls: Array<[string, Record<string, unknown> | undefined]>;
}

/**
 * A stand-in for the desktop shell's page bridge (the native shell is not part
 * of this build). It answers native commands from fixed answers, and records
 * every command, built-in call and subscription so a test can read them.
 */
export async function installStandInShell(page: Page, options: StandInShellOptions): Promise<void> {
  await page.addInitScript((opts: StandInShellOptions) => {
    type Handler = (event: { event: string; payload: unknown }) => void;
    const record = {
      invokes: [] as unknown[],
      calls: [] as unknown[],
      handlers: {} as Record<string, Handler[]>,
      waiting: {} as Record<string, Array<() => void>>,
      held: [...(opts.held ?? [])],
      answers: opts.answers,
    };
    (window as unknown as { __shell: typeof record }).__shell = record;
    window.__WRENBOX_SHELL__ = {
      windowLabel: opts.windowLabel ?? "main",
      paintsInSoftware: opts.paintsInSoftware ?? false,
      invoke: (command: string, args: Record<string, unknown>) => {
        record.invokes.push([command, args]);
        const answer =
          (args.firstPart === true ? record.answers[`${command}:first part`] : undefined) ??
          record.answers[`${command}:${String(args.mailbox)}`] ??
          record.answers[command];
        if (!answer) return Promise.reject(`Unsupported command ${command}`);
        const give = () => ("error" in answer ? Promise.reject(answer.error) : Promise.resolve(structuredClone(answer.ok)));
        if (!record.held.includes(command)) return give();
        return new Promise<void>((go) => (record.waiting[command] ??= []).push(go)).then(give);
      },
      call: (fn: string, args?: Record<string, unknown>) => {
        record.calls.push([fn, args]);
        const failure = opts.failingCalls?.[fn];
        return failure === undefined ? Promise.resolve(null) : Promise.reject(failure);
      },
      listen: (event: string, handler: Handler) => {
        (record.handlers[event] ??= []).push(handler);
        return Promise.resolve(record.handlers[event].length);
      },
      unlisten: () => Promise.resolve(),
    };
  }, options);
}

export function shellRecord(page: Page): Promise<ShellRecord> {
  return page.evaluate(() => {
    const { invokes, calls } = (window as unknown as { __shell: ShellRecord }).__shell;
    return { invokes, calls };
  });
}

/** Delivers a window event to the page's subscribers, as the shell would. */
export function deliverEvent(page: Page, event: string, payload: unknown): Promise<void> {
  return page.evaluate(
    ([name, data]) => {
      const handlers = (window as unknown as { __shell: { handlers: Record<string, Array<(e: unknown) => void>> } }).__shell.handlers[name as string] ?? [];
      for (const handler of handlers) handler({ event: name, payload: data });
    },
    [event, payload] as const,
  );
}

type HeldCalls = { __shell: { waiting: Record<string, Array<() => void>>; held: string[] } };

/** Holds the calls of a command from now on, until the test releases them. */
export function holdCalls(page: Page, command: string): Promise<void> {
  return page.evaluate((name) => void (window as unknown as HeldCalls).__shell.held.push(name), command);
}

/** Lets the held calls of a command answer; with `thenAnswer`, its later calls answer at once. */
export function releaseHeld(page: Page, command: string, { thenAnswer = false } = {}): Promise<void> {
  return page.evaluate(
    ([name, stop]) => {
      const shell = (window as unknown as HeldCalls).__shell;
      if (stop) shell.held = shell.held.filter((held) => held !== name);
      for (const go of shell.waiting[name]?.splice(0) ?? []) go();
    },
    [command, thenAnswer] as const,
  );
}

/** Changes a command's answer from now on, as the daemon's state would change. */
export function setAnswer(page: Page, command: string, answer: Answer): Promise<void> {
  return page.evaluate(
    ([name, given]) => {
      (window as unknown as { __shell: { answers: Record<string, Answer> } }).__shell.answers[name as string] = given as Answer;
    },
    [command, answer] as const,
  );
}
