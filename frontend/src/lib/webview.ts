// The web view's own facilities that the page uses: local storage, new windows, the clipboard.
import { browserOpenURL, websiteUrl } from './bridge';

/** The page's local storage, or undefined where the web view refuses it. */
export function storage(): Storage | undefined {
  try {
    return window.localStorage;
  } catch {
    return undefined;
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
