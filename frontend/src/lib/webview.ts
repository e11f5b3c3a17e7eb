// The web view's own facilities that the page uses: local storage, new windows, the clipboard.
import { browserOpenURL, websiteUrl } from './bridge';
import type { PageKey } from './types';

/** The page's local storage, or undefined where the web view refuses it. */
export function storage(): Storage | undefined {
  try {
    return window.localStorage;
  } catch {
    return undefined;
  }
}

const PAGE_KEY = 'zantrivola:page';
const PAGES: readonly PageKey[] = ['home', 'nodes', 'account', 'store', 'settings'];

/** Keeps the page shown, so a view the host builds again opens where the user left. */
export function rememberPage(page: PageKey): void {
  try {
    storage()?.setItem(PAGE_KEY, page);
  } catch {
    // A full or disabled storage only loses the page to return to.
  }
}

/**
 * The page to open on: the remembered one when the host rebuilt the view after releasing it
 * while the window was hidden (it adds "restore" to the address), else the home page.
 */
export function initialPage(): PageKey {
  try {
    if (!new URLSearchParams(window.location.search).has('restore')) {
      return 'home';
    }
    const page = storage()?.getItem(PAGE_KEY);
    return PAGES.find((p) => p === page) ?? 'home';
  } catch {
    return 'home';
  }
}

/** Opens an address in the system browser, else in a new window. */
export function openExternalLink(url: string): void {
  try {
    browserOpenURL(url);
  } catch {
    window.open(url, '_blank', 'noopener,noreferrer');
  }
}

/** Opens the product web site in a new window. */
export function openWebsite(): void {
  window.open(websiteUrl(), '_blank', 'noopener,noreferrer');
}

/** Puts a text on the clipboard; rejects when the web view refuses. */
export async function writeClipboard(text: string): Promise<void> {
  if (navigator.clipboard?.writeText) {
    await navigator.clipboard.writeText(text);
    return;
  }
  // Web views that keep the asynchronous clipboard from custom schemes still honour the copy command.
  const area = document.createElement('textarea');
  area.value = text;
  area.setAttribute('readonly', '');
  area.style.position = 'fixed';
  area.style.opacity = '0';
  document.body.appendChild(area);
  area.select();
  const copied = document.execCommand('copy');
  area.remove();
  if (!copied) {
    throw new Error('clipboard refused');
  }
}
