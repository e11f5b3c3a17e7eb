// The shell's state: the page shown, the sign-in form, the session with its home snapshot, the
// product record and the back-end status line.
import { useCallback, useState } from 'react';
import type { FormEvent } from 'react';
import * as api from '../lib/bridge';
import { errorText } from '../lib/text';
import type { HomeSnapshot, Info, PageKey, Session } from '../lib/types';
import { initialPage, rememberPage } from '../lib/webview';
import { useExclusive, whileBusy } from './actions';

export function useSession(refreshRuntimeStatus: () => Promise<void>) {
  const exclusive = useExclusive();
  const [activePage, setPage] = useState<PageKey>(initialPage);
  const setActivePage = useCallback((page: PageKey) => {
    rememberPage(page);
    setPage(page);
  }, []);
  const [email, setEmail] = useState('');
  const [password, setPassword] = useState('');
  const [loginError, setLoginError] = useState('');
  const [loginLoading, setLoginLoading] = useState(false);
  const [session, setSession] = useState<Session | null>(null);
  const [snapshot, setSnapshot] = useState<HomeSnapshot | null>(null);
  const [productInfo, setProductInfo] = useState<Info | null>(null);
  const [backendStatus, setBackendStatus] = useState('连接中');

  const refreshHome = useCallback(async () => {
    try {
      const result = await api.GetHomeSnapshot();
      setSnapshot(result);
      setSession(result.session);
      setLoginError('');
      await refreshRuntimeStatus();
    } catch (error) {
      setLoginError(errorText(error) || '订阅信息同步失败，可点击更新订阅后重试。');
    }
  }, [refreshRuntimeStatus]);

  // The start-up calls of the shell, issued without waiting for one another.
  const start = useCallback(() => {
    api.AppInfo().then(setProductInfo, () => undefined);
    api.Ping().then(
      (text) => setBackendStatus(text),
      (error) => setBackendStatus(errorText(error) || '后端尚未连接'),
    );
    api.CurrentSession().then(
      (current) => {
        if (current?.loggedIn === true) {
          setSession(current);
          void refreshHome();
        }
      },
      () => undefined,
    );
  }, [refreshHome]);

  const onSubmit = (event?: FormEvent) => {
    event?.preventDefault();
    return exclusive('login', async () => {
      setLoginError('');
      await whileBusy(
        setLoginLoading,
        async () => {
          setSession(await api.Login(email, password));
          await refreshHome();
          setActivePage('home');
        },
        (error) => setLoginError(errorText(error) || '登录失败，请检查账号和密码。'),
      );
    });
  };

  // Forgets the session and its snapshot and goes back to the home page for the next sign-in;
  // the form's texts, the product record and the status line stay.
  const end = () => {
    setSession(null);
    setSnapshot(null);
    setActivePage('home');
  };

  const onHideToTray = () => {
    api.HideToTray().catch(() => undefined);
  };

  return {
    activePage,
    setActivePage,
    email,
    setEmail,
    password,
    setPassword,
    loginError,
    loginLoading,
    session,
    snapshot,
    productInfo,
    backendStatus,
    loggedIn: session?.loggedIn === true,
    onRefreshHome: refreshHome,
    start,
    onSubmit,
    onHideToTray,
    end,
  };
}

export type SessionState = ReturnType<typeof useSession>;
