import { Icon, type IconName } from '../components/Icon';
import { expiryDateText, remainingTimeText, usagePercent } from '../lib/subscription';
import { openWebsite } from '../lib/webview';
import { useSessionContext } from '../state/AppState';

const MENU: { label: string; icon: IconName; value?: string }[] = [
  { label: '我的订单', icon: 'package' },
  { label: '账户', icon: 'account' },
  { label: '邀请', icon: 'link', value: '复制' },
  { label: '钱包', icon: 'wallet', value: '¥ 0.00' },
  { label: '加入 Telegram 群组', icon: 'globe' },
  { label: '打开官网', icon: 'globe' },
];

function Fact({ label, value, note }: { label: string; value: string; note?: string }) {
  return (
    <div className="plan-fact">
      <span>{label}</span>
      <strong>{value}</strong>
      {note ? <small>{note}</small> : null}
    </div>
  );
}

export function AccountPage() {
  const c = useSessionContext();
  const sub = c.snapshot?.subscribe ?? null;
  const used = sub?.usedText || '0 B';
  const total = sub?.totalText || '0 B';
  const percent = usagePercent(sub);
  return (
    <div className="account-layout">
      <div className="account-column">
        <section className="surface-card account-card">
          <div className="card-title">
            <div>
              <span className="eyebrow">Account</span>
              <h2>我的账户</h2>
            </div>
            <span className="card-title-icon">
              <Icon name="account" />
            </span>
          </div>
          <strong className="account-email">{c.session?.email || '未登录'}</strong>
          <button type="button" className="soft-danger-button" onClick={() => void c.onLogout()}>
            退出登录
          </button>
        </section>
        <nav className="surface-card account-menu">
          {MENU.map((row) => (
            <button type="button" key={row.label} className="account-menu-row" onClick={openWebsite}>
              <Icon name={row.icon} />
              <span className="account-menu-label">{row.label}</span>
              <span className="account-menu-value">{row.value ?? ''}</span>
              <Icon name="chevron" className="account-menu-chevron" />
            </button>
          ))}
        </nav>
      </div>
      <section className="subscription-card surface-card">
        <div className="subscription-card-visual">
          <span>zantrivola VPN</span>
          <strong>{sub?.planName || '暂无套餐'}</strong>
          <small>{sub?.expiredText || '未提供到期时间'}</small>
        </div>
        <div className="subscription-card-body">
          <div className="card-title">
            <div>
              <span className="eyebrow">My Plan</span>
              <h2>我的订阅</h2>
            </div>
            <button type="button" className="primary-button" onClick={openWebsite}>
              续订
            </button>
          </div>
          <div className="plan-facts">
            <Fact label="有效期" value={expiryDateText(sub)} note={`剩余 ${remainingTimeText(sub)}`} />
            <Fact label="总流量" value={total} />
            <Fact label="已用流量" value={used} />
            <Fact label="剩余流量" value={sub?.remainingText || '0 B'} />
          </div>
          <div className="usage-block">
            <div className="usage-row">
              <span>
                {used} / {total}
              </span>
              <strong>{percent}%</strong>
            </div>
            <div className="usage-track">
              <span style={{ width: `${percent}%` }} />
            </div>
          </div>
        </div>
      </section>
    </div>
  );
}
