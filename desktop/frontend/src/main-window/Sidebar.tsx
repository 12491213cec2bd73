import type { ReactNode } from "react";
import { AlertCircle, Archive, ChevronDown, Clock, Inbox, Plus, RefreshCw, Send, Settings, X, type LucideIcon } from "lucide-react";
import { Button } from "../components/Button";
import { dragRegionProps, startWindowDrag } from "../components/windowChrome";
import type { AccountView, MailboxView } from "../lib/records";
import { accountLabel, isSelectable, mailboxKey, mailboxSyncKey, mailboxTree, type SpecialFolder, type SpecialTarget } from "./folders";
import { mailboxIcon } from "./mailboxIcon";
import { failedLineText, pendingLineText } from "./pendingChanges";
import { StatusLine } from "./StatusLine";

const SPECIAL_ICONS: Record<string, LucideIcon> = { inbox: Inbox, archive: Archive };

function Spinner() {
  return <span className="spinner" aria-hidden />;
}

function CountBadge({ count }: { count: number }) {
  return count > 0 ? <span className="count-badge">{count}</span> : null;
}

function Chevron({ expanded }: { expanded: boolean }) {
  return <ChevronDown size={14} className={expanded ? "chevron" : "chevron chevron--collapsed"} aria-hidden />;
}

function SectionHeading({ children, spaced = false }: { children: ReactNode; spaced?: boolean }) {
  return <h2 className={spaced ? "section-heading section-heading--spaced" : "section-heading"}>{children}</h2>;
}

interface RowContentProps {
  icon: LucideIcon;
  label: string;
  subtitle?: string;
  syncing?: boolean;
  count?: number;
}

function RowContent({ icon: Icon, label, subtitle, syncing = false, count = 0 }: RowContentProps) {
  return (
    <>
      <Icon size={16} className="row-icon" aria-hidden />
      <span className="row-text">
        <span className="row-label">{label}</span>
        {subtitle ? <span className="row-subtitle">{subtitle}</span> : null}
      </span>
      {syncing ? <Spinner /> : null}
      <CountBadge count={count} />
    </>
  );
}

interface SidebarSectionProps extends RowContentProps {
  expanded: boolean;
  active: boolean;
  disabled: boolean;
  onSelect: () => void;
  onToggle: () => void;
  children?: ReactNode;
}

export function SidebarSection({ expanded, active, disabled, onSelect, onToggle, children, ...content }: SidebarSectionProps) {
  return (
    <div className={disabled ? "sidebar-section sidebar-section--disabled" : "sidebar-section"}>
      <div className={active ? "sidebar-row sidebar-row--active" : "sidebar-row"}>
        <button
          type="button"
          className="sidebar-toggle"
          aria-label={`${expanded ? "Collapse" : "Expand"} ${content.label}`}
          aria-expanded={expanded}
          disabled={disabled}
          onClick={onToggle}
        >
          <Chevron expanded={expanded} />
        </button>
        <button type="button" className="sidebar-select" aria-current={active ? "page" : undefined} disabled={disabled} onClick={onSelect}>
          <RowContent {...content} />
        </button>
      </div>
      {expanded && children ? <div className="sidebar-children">{children}</div> : null}
    </div>
  );
}

interface SidebarItemProps extends RowContentProps {
  active: boolean;
  onClick: () => void;
}

export function SidebarItem({ active, onClick, ...content }: SidebarItemProps) {
  return (
    <button type="button" className={active ? "sidebar-item sidebar-item--active" : "sidebar-item"} aria-current={active ? "page" : undefined} onClick={onClick}>
      <RowContent {...content} />
    </button>
  );
}

interface AccountTreeProps {
  account: AccountView;
  mailboxes: MailboxView[];
  expanded: boolean;
  loading: boolean;
  selectedAccountId: string | null;
  selectedMailboxKey: string | null;
  syncingMailboxes: Readonly<Record<string, true>>;
  /** The levels without mail (by `mailboxSyncKey`) whose children are folded away. */
  collapsedMailboxes: readonly string[];
  onToggle: () => void;
  onSelectMailbox: (mailbox: MailboxView) => void;
  onToggleMailbox: (mailbox: MailboxView) => void;
}

export function AccountTree(props: AccountTreeProps) {
  const { account, mailboxes, expanded, loading, selectedAccountId, selectedMailboxKey, syncingMailboxes } = props;
  const isCollapsed = (mailbox: MailboxView) => props.collapsedMailboxes.includes(mailboxSyncKey(account.id, mailbox));
  const unseen = mailboxes.reduce((sum, m) => sum + m.unseen, 0);
  const selected = selectedAccountId === account.id;
  let body: ReactNode;
  if (loading) body = <p className="sidebar-note">Loading...</p>;
  else if (mailboxes.length === 0) body = <p className="sidebar-note">No mailboxes</p>;
  else {
    body = mailboxTree(mailboxes, isCollapsed).map(({ mailbox, depth, label, hasChildren }) => {
      const indent = depth > 0 ? { paddingLeft: `${0.5 + depth}rem` } : undefined;
      if (!isSelectable(mailbox)) {
        // A level without mail: a fold toggle for its children, never an open folder.
        const open = !isCollapsed(mailbox);
        return (
          <button
            key={mailbox.hash}
            type="button"
            className="sidebar-item sidebar-item--level"
            aria-expanded={hasChildren ? open : undefined}
            title={mailbox.path}
            data-depth={depth}
            style={indent}
            onClick={() => props.onToggleMailbox(mailbox)}
          >
            {hasChildren ? <Chevron expanded={open} /> : null}
            <RowContent icon={mailboxIcon(mailbox)} label={label} />
          </button>
        );
      }
      const active = selected && selectedMailboxKey === mailboxKey(mailbox);
      return (
        <button
          key={mailbox.hash}
          type="button"
          className={active ? "sidebar-item sidebar-item--active" : "sidebar-item"}
          aria-current={active ? "page" : undefined}
          title={mailbox.path}
          data-depth={depth}
          style={indent}
          onClick={() => props.onSelectMailbox(mailbox)}
        >
          <RowContent
            icon={mailboxIcon(mailbox)}
            label={label}
            syncing={syncingMailboxes[mailboxSyncKey(account.id, mailbox)] === true}
            count={mailbox.unseen}
          />
        </button>
      );
    });
  }
  return (
    <div className="account-tree">
      <button
        type="button"
        className={selected ? "account-header account-header--selected" : "account-header"}
        aria-expanded={expanded}
        onClick={props.onToggle}
      >
        <Chevron expanded={expanded} />
        <span className="row-text">
          <span className="row-label">{accountLabel(account)}</span>
          <span className="row-subtitle">{account.identity || account.id}</span>
        </span>
        <CountBadge count={unseen} />
      </button>
      {expanded ? <div className="sidebar-children">{body}</div> : null}
    </div>
  );
}

export interface SpecialFolderEntry {
  folder: SpecialFolder;
  targets: SpecialTarget[];
}

export interface SidebarProps {
  accounts: AccountView[];
  mailboxes: Readonly<Record<string, MailboxView[]>>;
  mailboxesLoading: boolean;
  selection: { specialId: string | null; accountId: string | null; mailboxKey: string | null };
  expandedAccounts: string[];
  collapsedMailboxes: string[];
  expandedEntries: string[];
  syncing: Readonly<Record<string, true>>;
  specialFolders: SpecialFolderEntry[];
  followedCount: number;
  waitingChangeError?: string | null;
  heldChangeWords?: string | null;
  /** How many failed changes the window holds, retryable or not. */
  failedCount: number;
  /** How many of them a retry may mend. */
  retryableCount: number;
  /** A failed change no retry can mend is held: offer to dismiss it. */
  hasDismissableFailure: boolean;
  error: string | null;
  notice: string | null;
  outboxOpen: boolean;
  outboxAccountId: string | null;
  onNewMessage: () => void;
  onOpenSettings: () => void;
  onSelectSpecial: (id: SpecialFolder["id"]) => void;
  onToggleEntry: (id: "inbox" | "archive" | "outbox") => void;
  onSelectMailbox: (accountId: string, mailbox: MailboxView) => void;
  onToggleAccount: (accountId: string) => void;
  onToggleMailbox: (accountId: string, mailbox: MailboxView) => void;
  onOpenOutbox: (accountId: string | null) => void;
  onRetryFailedChange: () => void;
  onDismissFailure: () => void;
}

/** The main window's left pane: folders, outbox, accounts, and the status foot. */
export function Sidebar(props: SidebarProps) {
  const { selection, syncing } = props;
  const isSyncing = (accountId: string, mailbox: MailboxView) => syncing[mailboxSyncKey(accountId, mailbox)] === true;
  return (
    <aside className="wrenbox-sidebar wrenbox-panel sidebar" aria-label="Mailboxes">
      <div className="wrenbox-sidebar-titlebar" {...dragRegionProps} onMouseDown={startWindowDrag}>
        <span className="wrenbox-wordmark">РэнБокс</span>
      </div>
      <div className="sidebar-compose">
        <Button className="sidebar-compose-button" onClick={props.onNewMessage}>
          <Plus size={16} aria-hidden />
          New message
        </Button>
      </div>
      <nav className="sidebar-nav">
        <SectionHeading>Special</SectionHeading>
        {props.specialFolders.map(({ folder, targets }) => (
          <SidebarSection
            key={folder.id}
            icon={SPECIAL_ICONS[folder.id]}
            label={folder.label}
            subtitle="All accounts"
            count={targets.reduce((sum, t) => sum + t.mailbox.unseen, 0)}
            syncing={targets.some((t) => isSyncing(t.account.id, t.mailbox))}
            active={selection.specialId === folder.id}
            disabled={targets.length === 0}
            expanded={props.expandedEntries.includes(folder.id)}
            onSelect={() => props.onSelectSpecial(folder.id)}
            onToggle={() => props.onToggleEntry(folder.id)}
          >
            {targets.map((target) => (
              <SidebarItem
                key={target.account.id}
                icon={SPECIAL_ICONS[folder.id]}
                label={folder.label}
                subtitle={accountLabel(target.account)}
                count={target.mailbox.unseen}
                syncing={isSyncing(target.account.id, target.mailbox)}
                active={!selection.specialId && selection.accountId === target.account.id && selection.mailboxKey === mailboxKey(target.mailbox)}
                onClick={() => props.onSelectMailbox(target.account.id, target.mailbox)}
              />
            ))}
          </SidebarSection>
        ))}
        <SidebarSection
          icon={Send}
          label="Outbox"
          subtitle="All accounts"
          active={props.outboxOpen && props.outboxAccountId === null}
          disabled={props.accounts.length === 0}
          expanded={props.expandedEntries.includes("outbox")}
          onSelect={() => props.onOpenOutbox(null)}
          onToggle={() => props.onToggleEntry("outbox")}
        >
          {props.accounts.map((account) => (
            <SidebarItem
              key={account.id}
              icon={Send}
              label="Outbox"
              subtitle={accountLabel(account)}
              active={props.outboxOpen && props.outboxAccountId === account.id}
              onClick={() => props.onOpenOutbox(account.id)}
            />
          ))}
        </SidebarSection>
        <SectionHeading spaced>Accounts</SectionHeading>
        {props.accounts.map((account) => (
          <AccountTree
            key={account.id}
            account={account}
            mailboxes={props.mailboxes[account.id] ?? []}
            expanded={props.expandedAccounts.includes(account.id)}
            loading={props.mailboxesLoading && !(account.id in props.mailboxes)}
            selectedAccountId={selection.accountId}
            selectedMailboxKey={selection.mailboxKey}
            syncingMailboxes={syncing}
            collapsedMailboxes={props.collapsedMailboxes}
            onToggle={() => props.onToggleAccount(account.id)}
            onSelectMailbox={(mailbox) => props.onSelectMailbox(account.id, mailbox)}
            onToggleMailbox={(mailbox) => props.onToggleMailbox(account.id, mailbox)}
          />
        ))}
      </nav>
      <div className="sidebar-foot">
        <Button variant="secondary" className="sidebar-settings-button" onClick={props.onOpenSettings}>
          <Settings size={16} aria-hidden />
          Settings
        </Button>
        {props.followedCount > 0 ? (
          <p className="pending-line" data-testid="pending-line">
            <Clock size={14} aria-hidden />
            {pendingLineText(props.followedCount, props.waitingChangeError ?? null, props.heldChangeWords ?? null)}
          </p>
        ) : null}
        {props.failedCount > 0 ? (
          <p className="pending-line" data-testid="failed-line">
            <AlertCircle size={14} aria-hidden />
            {failedLineText(props.failedCount)}
          </p>
        ) : null}
        {props.retryableCount > 0 ? (
          <Button variant="secondary" className="sidebar-settings-button" onClick={props.onRetryFailedChange}>
            <RefreshCw size={16} aria-hidden />
            {props.retryableCount === 1 ? "Retry failed change" : "Retry failed changes"}
          </Button>
        ) : null}
        {props.hasDismissableFailure ? (
          <Button variant="secondary" className="sidebar-settings-button" onClick={props.onDismissFailure}>
            <X size={16} aria-hidden />
            Dismiss
          </Button>
        ) : null}
        <StatusLine error={props.error} notice={props.notice} />
      </div>
    </aside>
  );
}
