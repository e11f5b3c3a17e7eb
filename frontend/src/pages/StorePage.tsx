import { useEffect, useState } from 'react';
import { Icon, type IconName } from '../components/Icon';
import { Notice } from '../components/Notice';
import { GetStorePlans } from '../lib/bridge';
import { errorText } from '../lib/text';
import type { StorePlan } from '../lib/types';
import { openWebsite } from '../lib/webview';

const PLANS_FAILED = '套餐信息同步失败，请前往官网购买。';

function PlanCard({ plan }: { plan: StorePlan }) {
  const label = plan.isRecommended ? '推荐' : plan.isAvailable ? '套餐' : '暂不可订阅';
  const specs: { icon: IconName; label: string; value: string }[] = [
    { icon: 'wifi', label: '流量', value: plan.transferText },
    { icon: 'server', label: '线路权限', value: plan.groupName },
    { icon: 'monitor', label: '设备数', value: plan.deviceLimitText },
    { icon: 'account', label: '重置包', value: plan.resetPriceText },
  ];
  const tags = plan.tags?.length ? plan.tags : ['套餐以官网购买页为准'];
  return (
    <article className={`plan-card surface-card${plan.isRecommended ? ' is-featured' : ''}`}>
      <div className="plan-head">
        <span className="plan-label">{label}</span>
        <h2>{plan.name}</h2>
        <div className="plan-price">
          <strong>{plan.priceText}</strong>
          <small>{plan.periodText}</small>
        </div>
      </div>
      <div className="plan-specs">
        {specs.map((spec) => (
          <div className="plan-spec" key={spec.label}>
            <Icon name={spec.icon} />
            <span className="plan-spec-label">{spec.label}</span>
            <span className="plan-spec-value">{spec.value}</span>
          </div>
        ))}
      </div>
      <p className="plan-description">{plan.description}</p>
      <ul className="plan-tags">
        {tags.map((tag, index) => (
          <li key={`${index}-${tag}`}>
            <Icon name="check" />
            <span>{tag}</span>
          </li>
        ))}
      </ul>
      <button
        type="button"
        className={plan.isRecommended ? 'primary-button' : 'secondary-button'}
        disabled={!plan.isAvailable}
        onClick={openWebsite}
      >
        {plan.isAvailable ? '订阅' : '暂不可订阅'}
      </button>
    </article>
  );
}

/** The store: fetches the plans each time it is opened and drops answers that arrive after leaving. */
export function StorePage() {
  const [plans, setPlans] = useState<StorePlan[]>([]);
  const [loading, setLoading] = useState(true);
  const [error, setError] = useState('');

  useEffect(() => {
    // The page mounts afresh each time it is opened, so loading and an empty error are the
    // initial state here.
    let shown = true;
    GetStorePlans().then(
      (result) => {
        if (!shown) {
          return;
        }
        const list = Array.isArray(result) ? result : [];
        setPlans(list);
        if (list.length === 0) {
          setError(PLANS_FAILED);
        }
        setLoading(false);
      },
      (failure) => {
        if (!shown) {
          return;
        }
        setPlans([]);
        setError(errorText(failure) || PLANS_FAILED);
        setLoading(false);
      },
    );
    return () => {
      shown = false;
    };
  }, []);

  return (
    <div className="page-stack">
      <div className="page-heading">
        <span className="eyebrow">Store</span>
        <h1>套餐商店</h1>
        <p>套餐信息来自 XBoard 后台。客户端不保存付款信息，订阅与续费请前往官网购买页完成。</p>
      </div>
      {loading ? <Notice tone="success">正在同步套餐...</Notice> : null}
      {!loading && error ? (
        <section className="surface-card store-error">
          <Notice tone="warning">{error}</Notice>
          <button type="button" className="primary-button" onClick={openWebsite}>
            打开官网购买
          </button>
        </section>
      ) : null}
      {!loading && !error ? (
        <>
          <Notice tone="success">套餐以实际购买页为准，价格与流量已从后台同步。</Notice>
          <div className="plans-grid">
            {plans.map((plan, index) => (
              <PlanCard key={`${plan.id}-${index}`} plan={plan} />
            ))}
          </div>
        </>
      ) : null}
    </div>
  );
}
