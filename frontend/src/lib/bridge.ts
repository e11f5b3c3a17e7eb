// The only module that touches the desktop host's script bridge. Components call the typed
// wrappers below; the host object is looked up afresh at every call, so a bridge injected
// late (or removed) is honoured.
import facts from '../contract/facts.json';
import type * as T from './types';

/** Bound operations that the page calls, with their text arguments and JSON results. */
export interface Operations {
  Ping: () => string;
  AppInfo: () => T.Info;
  Login: (email: string, password: string) => T.Session;
  CurrentSession: () => T.Session;
  Logout: () => null;
  GetHomeSnapshot: () => T.HomeSnapshot;
  GetStorePlans: () => T.StorePlan[];
  GetProxyMode: () => string;
  SetProxyMode: (mode: string) => string;
  HideToTray: () => null;
  StartLocalProxy: (nodeId: string) => T.LocalProxyStatus;
  StopLocalProxy: () => T.LocalProxyStatus;
  LocalProxyStatus: () => T.LocalProxyStatus;
  TestLocalProxy: () => T.LocalProxyTestResult;
  OpenProxyTestBrowser: () => null;
  TunEnvironmentStatus: () => T.TunEnvironmentStatus;
  TunProxyStatus: () => T.TunProxyStatus;
  ConnectionStatus: () => T.ConnectionStatus;
  RuntimeStatus: (revision: string) => T.RuntimeStatus;
  Connect: (nodeId: string) => T.ConnectionStatus;
  Disconnect: () => T.ConnectionStatus;
  TestTunConnectivity: () => T.LocalProxyTestResult;
  RecoverNetwork: () => T.NetworkRecoveryResult;
  GetStartupSettings: () => T.StartupSettings;
  SetLaunchAtLogin: (on: string) => T.StartupSettings;
  SetConnectAtStart: (on: string) => T.StartupSettings;
  GetKillSwitch: () => T.KillSwitchStatus;
  SetKillSwitch: (on: string) => T.KillSwitchStatus;
  TestNodeLatencies: (nodeIds: string) => T.NodeLatency[];
  NodeLatencies: () => T.NodeLatencies;
}

export type OperationName = keyof Operations;

/** Bound operations that the host offers and the page never calls (the tray and the CLI do). */
export const UNCALLED_OPERATIONS = [
  'GenerateSingBoxDraft',
  'IsRunAsAdmin',
  'StartTunProxy',
  'StopTunProxy',
  'ShowMainWindow',
  'TrayDisconnect',
  'TrayQuit',
] as const;
export type UncalledOperation = (typeof UNCALLED_OPERATIONS)[number];

/** What the host places at window.zantrivola.App: one Promise-returning function per operation. */
export type Backend = {
  [K in OperationName]?: (...args: Parameters<Operations[K]>) => Promise<ReturnType<Operations[K]>>;
};

/** The host's own page runtime. */
export interface HostRuntime {
  WindowMinimise?: () => void;
  BrowserOpenURL?: (url: string) => void;
  WindowStartDrag?: () => void;
}

/** Optional deployment addresses the host may hand over; compiled-in defaults apply otherwise. */
export interface HostDeployment {
  panelWebUrl?: string;
  websiteUrl?: string;
}

/** The texts that name the platform's facts (its remedies, paths and channel); the host owns them. */
export interface HostTexts {
  clientLabel: string;
  channel: string;
  channelNotice: string;
  needAdmin: string;
  adminNotice: string;
  coreMissing: string;
}

/** Hands `listener` every status set the host pushes; answers a function that stops it. */
export type StatusSubscriber = (listener: (set: T.RuntimeStatus) => void) => () => void;

export interface HostGlobal {
  App?: Backend;
  runtime?: HostRuntime;
  deployment?: HostDeployment;
  texts?: HostTexts;
  onStatus?: StatusSubscriber;
}

declare global {
  interface Window {
    zantrivola?: HostGlobal;
  }
}

export const MISSING_BACKEND_MESSAGE = '桌面后端尚未连接，请通过桌面宿主的开发模式运行页面，或直接运行桌面应用。';

/** The bridge object for App as it stands right now, or undefined when the host has none. */
export function getBackend(): Backend | undefined {
  return typeof window === 'undefined' ? undefined : window.zantrivola?.App;
}

/** Operations called without arguments. */
export type ArglessOperation = {
  [K in OperationName]: Parameters<Operations[K]> extends [] ? K : never;
}[OperationName];

// Answers to start-up questions asked before the first render: without the JIT, React's first
// render, layout and paint take a few hundred milliseconds before any effect runs, and the
// answers travel meanwhile. Each goes to the first caller of its operation, once.
const early = new Map<OperationName, Promise<unknown>>();

/** Asks the host these questions now, for the page's start-up to take the answers later. */
export function askEarly(names: readonly ArglessOperation[]): void {
  for (const name of names) {
    if (early.has(name) || typeof getBackend()?.[name] !== 'function') {
      continue;
    }
    const answer: Promise<unknown> = call(name);
    // A failure belongs to whoever takes the answer; one nobody takes is dropped quietly.
    answer.catch(() => undefined);
    early.set(name, answer);
  }
}

/** Drops the early answers nobody took, so no later call gets an old one. */
export function dropEarly(): void {
  early.clear();
}

/** Calls one bound operation; rejects with the operation's error text or the missing-back-end error. */
export async function call<K extends OperationName>(
  name: K,
  ...args: Parameters<Operations[K]>
): Promise<ReturnType<Operations[K]>> {
  const kept = args.length === 0 ? early.get(name) : undefined;
  if (kept !== undefined) {
    early.delete(name);
    return (await kept) as ReturnType<Operations[K]>;
  }
  const backend = getBackend();
  const fn = backend?.[name] as ((...a: unknown[]) => Promise<ReturnType<Operations[K]>>) | undefined;
  if (typeof fn !== 'function') {
    throw new Error(MISSING_BACKEND_MESSAGE);
  }
  return await fn(...args);
}

export const Ping = () => call('Ping');
export const AppInfo = () => call('AppInfo');
export const Login = (email: string, password: string) => call('Login', email, password);
export const CurrentSession = () => call('CurrentSession');
export const Logout = () => call('Logout');
export const GetHomeSnapshot = () => call('GetHomeSnapshot');
export const GetStorePlans = () => call('GetStorePlans');
export const GetProxyMode = () => call('GetProxyMode');
export const SetProxyMode = (mode: string) => call('SetProxyMode', mode);
export const HideToTray = () => call('HideToTray');
export const StartLocalProxy = (nodeId: string) => call('StartLocalProxy', nodeId);
export const StopLocalProxy = () => call('StopLocalProxy');
export const LocalProxyStatus = () => call('LocalProxyStatus');
export const TestLocalProxy = () => call('TestLocalProxy');
export const OpenProxyTestBrowser = () => call('OpenProxyTestBrowser');
export const TunEnvironmentStatus = () => call('TunEnvironmentStatus');
export const TunProxyStatus = () => call('TunProxyStatus');
export const ConnectionStatus = () => call('ConnectionStatus');
export const RuntimeStatus = (revision: string) => call('RuntimeStatus', revision);
export const Connect = (nodeId: string) => call('Connect', nodeId);
export const Disconnect = () => call('Disconnect');
export const TestTunConnectivity = () => call('TestTunConnectivity');
export const RecoverNetwork = () => call('RecoverNetwork');
export const GetStartupSettings = () => call('GetStartupSettings');
export const SetLaunchAtLogin = (on: string) => call('SetLaunchAtLogin', on);
export const SetConnectAtStart = (on: string) => call('SetConnectAtStart', on);
export const GetKillSwitch = () => call('GetKillSwitch');
export const SetKillSwitch = (on: string) => call('SetKillSwitch', on);

/**
 * Listens to the status sets the host pushes as they change; a host without pushes (or no host)
 * never calls the listener. Answers a function that stops listening.
 */
export function onStatusPush(listener: (set: T.RuntimeStatus) => void): () => void {
  const subscribe = typeof window === 'undefined' ? undefined : window.zantrivola?.onStatus;
  if (typeof subscribe !== 'function') {
    return () => undefined;
  }
  return subscribe((set) => {
    if (set !== null && typeof set === 'object' && typeof set.revision === 'string') {
      listener(set);
    }
  });
}
/** Tests the named nodes (comma-separated ids; empty: every node) and answers when all are done. */
export const TestNodeLatencies = (nodeIds: string) => call('TestNodeLatencies', nodeIds);
export const NodeLatencies = () => call('NodeLatencies');

function runtime(): HostRuntime | undefined {
  return typeof window === 'undefined' ? undefined : window.zantrivola?.runtime;
}

/** Minimises the frameless window; a page without a host has nothing to minimise. */
export function windowMinimise(): void {
  runtime()?.WindowMinimise?.();
}

/** Starts a window drag from the title bar. */
export function windowStartDrag(): void {
  runtime()?.WindowStartDrag?.();
}

/** Opens an address in the system browser; throws when the host cannot. */
export function browserOpenURL(url: string): void {
  const open = runtime()?.BrowserOpenURL;
  if (typeof open !== 'function') {
    throw new Error('browser runtime is not available');
  }
  open(url);
}

// The back end's compiled-in deployment, for a host that hands none.
const { panelWebUrl: DEFAULT_PANEL_WEB_URL, websiteUrl: DEFAULT_WEBSITE_URL } = facts.deployment;

function trimSlash(url: string): string {
  return url.replace(/\/+$/, '');
}

/** The panel's web address, without a trailing slash. */
export function panelWebUrl(): string {
  const fromHost = typeof window === 'undefined' ? undefined : window.zantrivola?.deployment?.panelWebUrl;
  return trimSlash(fromHost?.trim() || DEFAULT_PANEL_WEB_URL);
}

/** One of the host's platform texts; empty when the page runs without a host. */
export function hostText(key: keyof HostTexts): string {
  const text = typeof window === 'undefined' ? undefined : window.zantrivola?.texts?.[key];
  return typeof text === 'string' ? text : '';
}

/** The product web site address. */
export function websiteUrl(): string {
  const fromHost = typeof window === 'undefined' ? undefined : window.zantrivola?.deployment?.websiteUrl;
  return fromHost?.trim() || DEFAULT_WEBSITE_URL;
}
