import { useEffect, useRef, type MouseEvent } from 'react';
import { Icon, type IconName } from './components/Icon';
import { Notice } from './components/Notice';
import { dropEarly, hostText, panelWebUrl, windowMinimise, windowStartDrag } from './lib/bridge';
import type { Info, PageKey } from './lib/types';
import { openExternalLink } from './lib/webview';
import { AccountPage } from './pages/AccountPage';
import { HomePage } from './pages/HomePage';
import { NodesPage } from './pages/NodesPage';
import { SettingsPage } from './pages/SettingsPage';
import { StorePage } from './pages/StorePage';
import { AppStateProvider, useSessionContext } from './state/AppState';

export const FALLBACK_NAME = 'zantrivola VPN';
export const FALLBACK_VERSION = '0.1.0-beta';

export function productTexts(c: { productInfo: Info | null }) {
  return {
    name: c.productInfo?.name || FALLBACK_NAME,
    channel: c.productInfo?.channel || hostText('channel'),
    version: c.productInfo?.version || FALLBACK_VERSION,
  };
}

function initial(name: string): string {
  return Array.from(name.trim())[0]?.toUpperCase() ?? 'Z';
}

function TitleBar() {
  const { onHideToTray } = useSessionContext();
  const onMouseDown = (event: MouseEvent<HTMLElement>) => {
    if (event.button !== 0) {
      return;
    }
    if ((event.target as Element).closest('.window-titlebar-actions, button')) {
      return;
    }
    windowStartDrag();
  };
  return (
    <header className="window-titlebar" onMouseDown={onMouseDown}>
      <div className="window-titlebar-brand">
        <span className="window-titlebar-mark">{initial(FALLBACK_NAME)}</span>
        <span className="window-titlebar-name">zantrivola VPN</span>
      </div>
      <div className="window-titlebar-actions">
        <button type="button" aria-label="Minimize" title="Minimize" onClick={() => windowMinimise()}>
          {'\u2212'}
        </button>
        <button type="button" className="is-close" aria-label="Close" title="Close" onClick={onHideToTray}>
          {'\u00d7'}
        </button>
      </div>
    </header>
  );
}

function BrandBlock() {
  const p = productTexts(useSessionContext());
  return (
    <div className="brand-block">
      <span className="brand-mark">{initial(p.name)}</span>
      <div className="brand-text">
        <strong>{p.name}</strong>
        <span>{p.channel}</span>
      </div>
    </div>
  );
}

function LoginScreen() {
  const c = useSessionContext();
  const p = productTexts(c);
  const panel = panelWebUrl();
  return (
    <main className="login-screen">
      <section className="login-brand">
        <BrandBlock />
        <div className="login-copy">
          <span className="eyebrow">{hostText('clientLabel')}</span>
          <h1>欢迎回来</h1>
          <p>登录后即可同步套餐、节点与一键连接状态。</p>
        </div>
        <div className="login-meta">
          <span className="status-dot" />
          <span className="login-meta-status">{c.backendStatus}</span>
          <span className="login-meta-version">Version {p.version}</span>
        </div>
      </section>
      <form className="login-panel surface-card" onSubmit={(event) => void c.onSubmit(event)}>
        <div className="form-title">
          <span className="form-title-icon">
            <Icon name="lock" />
          </span>
          <div>
            <h2>登录账号</h2>
            <span>zantrivola VPN</span>
          </div>
        </div>
        <label className="field">
          <span>邮箱</span>
          <input
            type="email"
            autoComplete="email"
            inputMode="email"
            placeholder="name@example.com"
            value={c.email}
            onChange={(e) => c.setEmail(e.target.value)}
          />
        </label>
        <label className="field">
          <span>密码</span>
          <input
            type="password"
            autoComplete="current-password"
            placeholder="请输入密码"
            value={c.password}
            onChange={(e) => c.setPassword(e.target.value)}
          />
        </label>
        {c.loginError ? <Notice tone="danger">{c.loginError}</Notice> : null}
        <button type="submit" className="primary-button login-button" disabled={c.loginLoading}>
          {c.loginLoading ? '登录中...' : '登录'}
        </button>
        <div className="login-links">
          <span>还没有账号？</span>
          <button type="button" className="text-button" onClick={() => openExternalLink(`${panel}/#/register`)}>
            注册账号
          </button>
          <button type="button" className="text-button" onClick={() => openExternalLink(`${panel}/#/forget`)}>
            忘记密码？
          </button>
        </div>
      </form>
    </main>
  );
}

const NAV: { key: PageKey; label: string; icon: IconName }[] = [
  { key: 'home', label: '首页', icon: 'home' },
  { key: 'account', label: '个人中心', icon: 'account' },
  { key: 'store', label: '商店', icon: 'cart' },
  { key: 'settings', label: '设置', icon: 'settings' },
];

function Sidebar() {
  const c = useSessionContext();
  const p = productTexts(c);
  return (
    <aside className="sidebar">
      <BrandBlock />
      <nav className="sidebar-nav" aria-label="主导航">
        {NAV.map((item) => (
          <button
            key={item.key}
            type="button"
            className={`sidebar-link${c.activePage === item.key ? ' is-active' : ''}`}
            onClick={() => c.setActivePage(item.key)}
          >
            <Icon name={item.icon} />
            <span>{item.label}</span>
          </button>
        ))}
      </nav>
      <div className="sidebar-footer">
        <span>{p.channel}</span>
        <span>Version {p.version}</span>
      </div>
    </aside>
  );
}

function HeaderBar() {
  const c = useSessionContext();
  const p = productTexts(c);
  return (
    <header className="header-bar">
      <div className="header-status">
        <span className="status-dot" />
        <span>{c.backendStatus || 'zantrivola VPN backend ready'}</span>
      </div>
      <div className="header-actions">
        <button
          type="button"
          className="icon-button"
          title="更新订阅"
          aria-label="更新订阅"
          onClick={() => void c.onRefreshHome()}
        >
          <Icon name="refresh" />
        </button>
        <button type="button" className="icon-button is-muted" title="通知" aria-label="通知">
          <Icon name="bell" />
        </button>
        <div className="account-chip">
          <strong>{c.session?.email || '未登录'}</strong>
          <span>{p.channel}</span>
        </div>
        {c.session?.loggedIn === true ? (
          <button type="button" className="ghost-button" onClick={() => void c.onLogout()}>
            <Icon name="logout" />
            <span>退出登录</span>
          </button>
        ) : null}
      </div>
    </header>
  );
}

function PageArea() {
  const { activePage } = useSessionContext();
  const ref = useRef<HTMLDivElement>(null);
  useEffect(() => {
    const el = ref.current;
    if (el) {
      el.scrollTop = 0;
      el.scrollLeft = 0;
    }
  }, [activePage]);
  let page;
  switch (activePage) {
    case 'nodes':
      page = <NodesPage />;
      break;
    case 'account':
      page = <AccountPage />;
      break;
    case 'store':
      page = <StorePage />;
      break;
    case 'settings':
      page = <SettingsPage />;
      break;
    default:
      page = <HomePage />;
  }
  return (
    <div className="page-content" ref={ref}>
      {page}
    </div>
  );
}

function Shell() {
  const { session } = useSessionContext();
  return (
    <div className="app-window">
      <TitleBar />
      {session?.loggedIn === true ? (
        <div className="app-shell">
          <Sidebar />
          <div className="workspace">
            <HeaderBar />
            <PageArea />
          </div>
        </div>
      ) : (
        <LoginScreen />
      )}
    </div>
  );
}

export function App() {
  // The start-up has taken its early answers by now (a child's effects run first).
  useEffect(() => dropEarly(), []);
  return (
    <AppStateProvider>
      <Shell />
    </AppStateProvider>
  );
}
