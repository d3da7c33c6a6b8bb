// The two state holders of the main shell, read by every page.
import { useCallback, useEffect, useRef, useState } from 'react';
import { accountBridge, healthBridge, isInsideApp, listenWhileMounted } from '../shared/bridge';
import { rememberSystemName } from '../shared/systemName';
import {
  EMPTY_AUTH,
  type AuthSnapshot,
  type BuildInfo,
  type ComputerInfo,
  type HealthSnapshot,
  type Notice,
  type Preferences,
} from '../shared/records';
import { isObject, rereading, unlessSame } from '../shared/read';
import {
  readBuildInfo,
  readComputerInfo,
  readHealthSnapshot,
  readNotices,
  readPreferences,
} from '../shared/coreRecords';
import { errorText } from '../shared/text';
import { usePolling } from '../shared/usePolling';
import { isSection, type CurrentPage } from './pages';

export const NATIVE_UNAVAILABLE = 'L’application native est indisponible.';
export const LOCAL_FACTS_UNAVAILABLE = 'Les informations locales ne sont pas accessibles.';

export const ACCOUNT_POLL_MS = 1_000;
export const HEALTH_POLL_MS = 15_000;
export const SNOOZE_MS = 604_800_000;

export interface AccountModel {
  auth: AuthSnapshot;
  computer: ComputerInfo | null;
  buildInfo: BuildInfo | null;
  error: string | null;
  busy: boolean;
  native: boolean;
  login(): Promise<void>;
  logout(): Promise<void>;
  refresh(): Promise<void>;
}

export interface HealthModel {
  state: HealthSnapshot | null;
  preferences: Preferences | null;
  notices: Notice[];
  error: string | null;
  busy: boolean;
  change(preferences: Preferences): Promise<void>;
  open(id: string): Promise<void>;
  poll(): Promise<void>;
  snooze(): Promise<void>;
}

/** An account snapshot as drawn: a reply that is not an object keeps nothing of it. */
function authOf(reply: unknown): AuthSnapshot | null {
  if (!isObject(reply)) return null;
  return {
    signedIn: reply.signedIn === true,
    connected: reply.connected === true,
    pending: reply.pending === true,
    error: typeof reply.error === 'string' ? reply.error : null,
    profile: isObject(reply.profile) ? (reply.profile as AuthSnapshot['profile']) : null,
  };
}

const readAuth = rereading(authOf);

function useLive() {
  const live = useRef(true);
  useEffect(() => {
    live.current = true;
    return () => {
      live.current = false;
    };
  }, []);
  return live;
}

export function useAccountModel(): AccountModel {
  const native = isInsideApp();
  const live = useLive();
  const [auth, setAuth] = useState<AuthSnapshot>(EMPTY_AUTH);
  const [computer, setComputer] = useState<ComputerInfo | null>(null);
  const [buildInfo, setBuildInfo] = useState<BuildInfo | null>(null);
  const [error, setError] = useState<string | null>(null);
  const [busy, setBusy] = useState(false);
  const actions = useRef(0);
  const inFlight = useRef(false);

  const accountPoll = useCallback(async () => {
    const counter = actions.current;
    try {
      const reply = readAuth(await accountBridge.snapshot());
      if (live.current && counter === actions.current && reply) setAuth(unlessSame(reply));
    } catch {
      if (live.current) setError(NATIVE_UNAVAILABLE);
    }
  }, [live]);

  useEffect(() => {
    if (!native) return;
    accountBridge.computer().then(
      (facts) => {
        const read = readComputerInfo(facts);
        if (live.current && read) setComputer(read);
      },
      () => {
        if (live.current) setError(LOCAL_FACTS_UNAVAILABLE);
      },
    );
    accountBridge.buildInfo().then(
      (facts) => {
        rememberSystemName(facts);
        const read = readBuildInfo(facts);
        if (live.current && read) setBuildInfo(read);
      },
      () => undefined,
    );
  }, [native, live]);

  usePolling(accountPoll, ACCOUNT_POLL_MS, native);

  const action = useCallback(
    async (run: () => Promise<unknown>, signOut: boolean) => {
      if (inFlight.current) return;
      inFlight.current = true;
      setBusy(true);
      setError(null);
      actions.current += 1;
      if (signOut) setAuth(EMPTY_AUTH);
      try {
        await run();
        await accountPoll();
      } catch (reason) {
        if (live.current) setError(errorText(reason));
      } finally {
        inFlight.current = false;
        if (live.current) setBusy(false);
      }
    },
    [accountPoll, live],
  );

  return {
    auth,
    computer,
    buildInfo,
    error,
    busy,
    native,
    login: () => action(accountBridge.login, false),
    logout: () => action(accountBridge.logout, true),
    refresh: () => action(accountBridge.refresh, false),
  };
}

export function useHealthModel(setPage: (page: CurrentPage) => void): HealthModel {
  const native = isInsideApp();
  const live = useLive();
  const [state, setState] = useState<HealthSnapshot | null>(null);
  const [preferences, setPreferences] = useState<Preferences | null>(null);
  const [notices, setNotices] = useState<Notice[]>([]);
  const [error, setError] = useState<string | null>(null);
  const [busy, setBusy] = useState(false);
  const changing = useRef(false);
  const latestPreferences = useRef<Preferences | null>(null);
  latestPreferences.current = preferences;

  const poll = useCallback(async () => {
    const [snapshot, prefs, list] = await Promise.allSettled([
      healthBridge.snapshot(),
      healthBridge.preferences(),
      healthBridge.notifications(),
    ]);
    if (!live.current) return;
    if (snapshot.status === 'fulfilled') {
      const read = readHealthSnapshot(snapshot.value);
      if (read) setState(unlessSame(read));
    }
    const stored = prefs.status === 'fulfilled' ? readPreferences(prefs.value) : null;
    if (stored) setPreferences(unlessSame(stored));
    if (list.status === 'fulfilled') setNotices(unlessSame(readNotices(list.value)));
  }, [live]);

  usePolling(poll, HEALTH_POLL_MS, native);

  const navigate = useRef(setPage);
  navigate.current = setPage;
  useEffect(() => {
    if (!native) return undefined;
    // Only the known section names move the shell; anything else is ignored.
    return listenWhileMounted('kadrel:navigate', (payload) => {
      if (isSection(payload)) navigate.current(payload);
    });
  }, [native]);

  const change = useCallback(
    async (next: Preferences) => {
      if (changing.current) return;
      changing.current = true;
      setBusy(true);
      setError(null);
      try {
        const saved = readPreferences(await healthBridge.setPreferences(next));
        if (live.current && saved) setPreferences(saved);
        await poll();
      } catch (reason) {
        if (live.current) setError(errorText(reason));
      } finally {
        changing.current = false;
        if (live.current) setBusy(false);
      }
    },
    [live, poll],
  );

  const open = useCallback(
    async (id: string) => {
      try {
        await healthBridge.openNotification(id);
      } catch (reason) {
        if (live.current) setError(errorText(reason));
        return;
      }
      await poll();
    },
    [live, poll],
  );

  const snooze = useCallback(async () => {
    const current = latestPreferences.current;
    if (!current) return;
    await change({ ...current, backupReminderSnoozedUntilMs: Date.now() + SNOOZE_MS });
  }, [change]);

  return { state, preferences, notices, error, busy, change, open, poll, snooze };
}
