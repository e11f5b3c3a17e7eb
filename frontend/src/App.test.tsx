import { Profiler } from 'react';
import { act, cleanup, fireEvent, render, screen, waitFor, within } from '@testing-library/react';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { App } from './App';
import { askEarly } from './lib/bridge';
import { LAST_NODE_KEY } from './lib/connection';
import { STATUS_POLL_MS } from './state/runtime';
import { LATENCY_POLL_MS } from './state/nodeLatency';
import facts from './contract/facts.json';
import { createFakeBridge, makeNode, type FakeBridge, type FakeState } from './test/fakeBridge';

let fake: FakeBridge;

function start(initial: Partial<FakeState> = {}) {
  fake = createFakeBridge(initial);
  fake.install();
  return render(<App />);
}

async function signedIn(initial: Partial<FakeState> = {}) {
  const view = start({ loggedIn: true, ...initial });
  await screen.findByRole('navigation', { name: '主导航' });
  await waitFor(() => expect(view.container.querySelector('.current-node-name')?.textContent).toMatch(/^节点/));
  return view;
}

function nodeCard(container: HTMLElement, name: string): HTMLButtonElement {
  const card = container.querySelector<HTMLButtonElement>(`.node-card[title^="${name} ·"]`);
  if (!card) {
    throw new Error(`no card for ${name}`);
  }
  return card;
}

async function openNodes(container: HTMLElement) {
  fireEvent.click(screen.getByRole('button', { name: /切换节点/ }));
  await waitFor(() => expect(container.querySelector('.node-select-page')).not.toBeNull());
}

beforeEach(() => {
  localStorage.clear();
});

afterEach(() => {
  cleanup();
  vi.useRealTimers();
  delete window.zantrivola;
});

describe('start-up', () => {
  it('signed out: asks for the product, ping, session, mode and statuses once, never the snapshot', async () => {
    start();
    await screen.findByText('zantrivola VPN backend ready');
    await waitFor(() => expect(fake.calls).toHaveLength(5));
    expect(fake.calls).toEqual(['AppInfo', 'Ping', 'CurrentSession', 'GetProxyMode', 'RuntimeStatus()']);
    expect(fake.calls).not.toContain('GetHomeSnapshot');
    expect(screen.getByRole('button', { name: '登录' })).toBeTruthy();
  });

  it('asked before the first render (as main does), each start-up question is asked once', async () => {
    fake = createFakeBridge({ loggedIn: true });
    fake.install();
    askEarly(['AppInfo', 'Ping', 'CurrentSession', 'GetProxyMode']);
    expect(fake.calls).toEqual(['AppInfo', 'Ping', 'CurrentSession', 'GetProxyMode']);
    render(<App />);
    await screen.findByRole('navigation', { name: '主导航' });
    await waitFor(() => expect(fake.calls).toContain('GetHomeSnapshot'));
    for (const name of ['AppInfo', 'Ping', 'CurrentSession', 'GetProxyMode', 'GetHomeSnapshot']) {
      expect(fake.calls.filter((c) => c === name)).toHaveLength(1);
    }
  });

  it('without a bridge the status line shows the missing back-end text', async () => {
    render(<App />);
    await screen.findByText(/桌面后端尚未连接/);
    expect(screen.getByText('欢迎回来')).toBeTruthy();
  });

  it('signed in: loads the snapshot and polls the statuses every 30 s only while signed in', async () => {
    vi.useFakeTimers({ shouldAdvanceTime: true });
    await signedIn();
    const statusCalls = () => fake.calls.filter((c) => c.startsWith('RuntimeStatus(')).length;
    const before = statusCalls();
    await act(async () => {
      await vi.advanceTimersByTimeAsync(STATUS_POLL_MS);
    });
    expect(statusCalls()).toBe(before + 1);
    fireEvent.click(screen.getByRole('button', { name: /退出登录/ }));
    await screen.findByRole('button', { name: '登录' });
    const afterLogout = statusCalls();
    await act(async () => {
      await vi.advanceTimersByTimeAsync(3 * STATUS_POLL_MS);
    });
    expect(statusCalls()).toBe(afterLogout);
  });
  it('a poll that brings nothing new renders nothing; a change shows at the next poll', async () => {
    vi.useFakeTimers({ shouldAdvanceTime: true });
    let commits = 0;
    fake = createFakeBridge({ loggedIn: true });
    fake.install();
    const view = render(
      <Profiler id="page" onRender={() => (commits += 1)}>
        <App />
      </Profiler>,
    );
    await waitFor(() => expect(view.container.querySelector('.current-node-name')?.textContent).toMatch(/^节点/));
    await act(async () => {
      await vi.advanceTimersByTimeAsync(STATUS_POLL_MS);
    });
    const settled = commits;
    const callsBefore = fake.calls.length;
    const answersBefore = fake.statusAnswers.length;
    await act(async () => {
      await vi.advanceTimersByTimeAsync(2 * STATUS_POLL_MS);
    });
    // Two idle polls: one call each, passing the revision held, answered "unchanged".
    const held = fake.statusAnswers[answersBefore - 1].revision;
    expect(fake.calls.slice(callsBefore)).toEqual([`RuntimeStatus(${held})`, `RuntimeStatus(${held})`]);
    expect(fake.statusAnswers.slice(answersBefore)).toEqual([
      { revision: held, unchanged: true },
      { revision: held, unchanged: true },
    ]);
    expect(commits).toBe(settled);
    fake.state.running = 'tun';
    fake.state.nodeId = 'n1';
    await act(async () => {
      await vi.advanceTimersByTimeAsync(STATUS_POLL_MS);
    });
    expect(fake.statusAnswers.at(-1)?.unchanged).toBe(false);
    expect(commits).toBeGreaterThan(settled);
    expect(screen.getAllByText('已连接').length).toBeGreaterThan(0);
  });

  it('a record the page set itself is replaced by the next poll, though the back end did not change', async () => {
    vi.useFakeTimers({ shouldAdvanceTime: true });
    const view = await signedIn({ isAdmin: false });
    await act(async () => {
      await vi.advanceTimersByTimeAsync(STATUS_POLL_MS);
    });
    expect(fake.statusAnswers.at(-1)?.unchanged).toBe(true);
    // Refused on the page: a page-made record says "error" until the next poll.
    fireEvent.click(view.container.querySelector('.connect-button')!);
    await screen.findByText('请右键以管理员身份运行 zantrivola VPN。');
    expect(view.container.querySelector('.connection-hero.state-error')).not.toBeNull();
    const answers = fake.statusAnswers.length;
    await act(async () => {
      await vi.advanceTimersByTimeAsync(STATUS_POLL_MS);
    });
    expect(fake.calls.at(-1)).toBe('RuntimeStatus()');
    expect(fake.statusAnswers.slice(answers)).toEqual([
      { revision: fake.statusAnswers[answers - 1].revision, unchanged: false },
    ]);
  });
});

describe('status pushed by the host', () => {
  const hero = () => document.querySelector('.connection-hero');

  it('a pushed change shows at once, without a poll; pushes stop at sign-out', async () => {
    vi.useFakeTimers({ shouldAdvanceTime: true });
    await signedIn();
    await waitFor(() => expect(fake.pushListeners()).toBe(1));
    const polls = fake.statusAnswers.length;
    fake.state.running = 'tun';
    fake.state.nodeId = 'n1';
    act(() => fake.push());
    expect(hero()?.classList.contains('state-connected_tun')).toBe(true);
    expect(fake.statusAnswers.length).toBe(polls);

    // The back end disconnected on its own (the tray's disconnect): the hero follows the push.
    fake.state.running = '';
    act(() => fake.push());
    expect(hero()?.classList.contains('state-disconnected')).toBe(true);

    fireEvent.click(screen.getByRole('button', { name: /退出登录/ }));
    await screen.findByRole('button', { name: '登录' });
    await waitFor(() => expect(fake.pushListeners()).toBe(0));
  });

  it('a poll answer asked for before a push is dropped, so an older state never returns', async () => {
    vi.useFakeTimers({ shouldAdvanceTime: true });
    await signedIn({ running: 'tun', nodeId: 'n1' });
    await waitFor(() => expect(hero()?.classList.contains('state-connected_tun')).toBe(true));
    // The poll's answer leaves the back end while TUN still runs, and arrives late.
    let release: () => void = () => undefined;
    const original = fake.handlers.RuntimeStatus;
    fake.handlers.RuntimeStatus = () => {
      const answer = original('');
      return new Promise((resolve) => {
        release = () => void answer.then(resolve);
      });
    };
    await act(async () => {
      await vi.advanceTimersByTimeAsync(STATUS_POLL_MS);
    });
    fake.state.running = '';
    act(() => fake.push());
    expect(hero()?.classList.contains('state-disconnected')).toBe(true);
    await act(async () => {
      release();
      await Promise.resolve();
    });
    expect(hero()?.classList.contains('state-disconnected')).toBe(true);
  });
});

describe('a connection that heals itself', () => {
  const hero = () => document.querySelector<HTMLElement>('.connection-hero')!;
  const button = () => hero().querySelector<HTMLButtonElement>('.connect-button')!;

  it('shows reconnecting with the node and the attempt, lets the user disconnect, then shows the return', async () => {
    await signedIn({ running: 'tun', nodeId: 'n2' });
    await waitFor(() => expect(hero().classList.contains('state-connected_tun')).toBe(true));
    fake.state.healing = 'reconnecting';
    fake.state.connectionMessage = '连接中断，正在重新连接…（第 2 次）';
    act(() => fake.push());
    expect(hero().classList.contains('state-reconnecting')).toBe(true);
    expect(hero().querySelector('h1')?.textContent).toBe('正在重新连接');
    expect(hero().textContent).toContain('连接中断，正在重新连接…（第 2 次）');
    expect(hero().querySelector('.current-line-summary strong')?.textContent).toBe('节点 n2');
    expect(button().disabled).toBe(false);
    expect(button().textContent).toBe('断开连接');

    fake.state.healing = '';
    fake.state.connectionMessage = '已重新连接';
    act(() => fake.push());
    expect(hero().classList.contains('state-connected_tun')).toBe(true);
    expect(hero().textContent).toContain('已重新连接');

    fake.state.healing = 'reconnecting';
    fake.state.connectionMessage = '连接中断，正在重新连接…（第 1 次）';
    act(() => fake.push());
    const mark = fake.actions().length;
    fireEvent.click(button());
    await waitFor(() => expect(hero().classList.contains('state-disconnected')).toBe(true));
    expect(fake.actions().slice(mark)).toEqual(['Disconnect']);
  });

  it('a local proxy being restarted is stopped as a local proxy', async () => {
    await signedIn({ running: 'local_proxy', nodeId: 'n1' });
    fake.state.healing = 'reconnecting';
    fake.state.connectionMessage = '连接中断，正在重新连接…（第 1 次）';
    act(() => fake.push());
    expect(hero().classList.contains('state-reconnecting')).toBe(true);
    const mark = fake.actions().length;
    fireEvent.click(button());
    await waitFor(() => expect(fake.actions().slice(mark)).toEqual(['StopLocalProxy']));
  });

  it('given up, shows the sentence and offers to connect again', async () => {
    await signedIn({ running: 'tun', nodeId: 'n1' });
    fake.state.running = '';
    fake.state.healing = 'error';
    fake.state.connectionMessage = '自动重新连接失败：核心启动后立即退出。';
    act(() => fake.push());
    expect(hero().classList.contains('state-error')).toBe(true);
    expect(hero().textContent).toContain('自动重新连接失败：核心启动后立即退出。');
    expect(button().textContent).toBe('重新连接');
  });
});

describe('sign-in', () => {
  it.each([
    ['share link is hidden', '登录失败 trojan://pw@1.2.3.4:443#x', '登录失败 敏感信息已隐藏'],
    ['text that redacts to nothing falls back', '   ', '登录失败，请检查账号和密码。'],
  ])('%s', async (_name, rejection, shown) => {
    start();
    fake.handlers.Login = () => Promise.reject(rejection);
    fireEvent.change(screen.getByPlaceholderText('请输入密码'), { target: { value: 'pw' } });
    fireEvent.submit(screen.getByRole('button', { name: '登录' }).closest('form')!);
    await screen.findByText(shown);
  });

  it('sends the texts untrimmed, then shows the frame with the home page', async () => {
    const view = start();
    fireEvent.change(screen.getByPlaceholderText('name@example.com'), { target: { value: 'bob@example.com' } });
    fireEvent.change(screen.getByPlaceholderText('请输入密码'), { target: { value: ' secret ' } });
    fireEvent.submit(screen.getByRole('button', { name: '登录' }).closest('form')!);
    await screen.findByRole('navigation', { name: '主导航' });
    expect(fake.actions()).toContain('Login(bob@example.com, secret )');
    await waitFor(() => expect(fake.actions()).toContain('GetHomeSnapshot'));
    expect(view.container.querySelector('.connection-hero')).not.toBeNull();
  });
});

describe('home refresh', () => {
  it('a failed refresh keeps the previous snapshot and says so on the home page', async () => {
    const view = await signedIn();
    fake.handlers.GetHomeSnapshot = () => Promise.reject('');
    fireEvent.click(screen.getAllByRole('button', { name: '更新订阅' })[0]);
    await screen.findByText('订阅信息同步失败，可点击更新订阅后重试。');
    expect(view.container.querySelector('.current-node-name')?.textContent).toBe('节点 n1');
  });

  it('a snapshot whose session is signed out returns to the sign-in screen', async () => {
    await signedIn();
    fake.state.loggedIn = false;
    fireEvent.click(screen.getAllByRole('button', { name: '更新订阅' })[0]);
    await screen.findByRole('button', { name: '登录' });
  });
});

describe('sign-out', () => {
  it.each<[string, Partial<FakeState>, string[]]>([
    ['local proxy running', { running: 'local_proxy', nodeId: 'n1' }, ['StopLocalProxy', 'Logout']],
    ['TUN running', { running: 'tun', nodeId: 'n1' }, ['Disconnect', 'Logout']],
    ['nothing running', {}, ['Logout']],
  ])('%s', async (_name, initial, expected) => {
    await signedIn(initial);
    await waitFor(() => expect(document.querySelector('.connection-hero.state-disconnected')).toBeNull(), {
      timeout: initial.running ? 1000 : 50,
    }).catch(() => undefined);
    const mark = fake.actions().length;
    fireEvent.click(screen.getByRole('button', { name: /退出登录/ }));
    await screen.findByRole('button', { name: '登录' });
    expect(fake.actions().slice(mark)).toEqual(expected);
  });
});

describe('connect', () => {
  it('refuses without administrator rights and never calls Connect', async () => {
    const view = await signedIn({ isAdmin: false });
    await screen.findByText('请右键以管理员身份运行 zantrivola VPN，才能开启 TUN 全局接管。');
    fireEvent.click(view.container.querySelector('.connect-button')!);
    await screen.findByText('请右键以管理员身份运行 zantrivola VPN。');
    expect(fake.actions().some((c) => c.startsWith('Connect'))).toBe(false);
    expect(view.container.querySelector('.connection-hero.state-error')).not.toBeNull();
  });

  it('connects the selected node once even when clicked twice before a redraw', async () => {
    const view = await signedIn();
    const button = view.container.querySelector<HTMLButtonElement>('.connect-button')!;
    act(() => {
      button.click();
      button.click();
    });
    await waitFor(() => expect(view.container.querySelector('.connection-hero.state-connected_tun')).not.toBeNull());
    expect(fake.actions().filter((c) => c.startsWith('Connect'))).toEqual(['Connect(n1)']);
    expect(await screen.findAllByText('TUN 连通性测试成功 · HTTP 204 · 120ms')).toHaveLength(2);
  });

  it('rewords a failed Connect', async () => {
    const view = await signedIn();
    fake.handlers.Connect = () => Promise.reject('TUN 测试超时，请断开后重试或切换节点。');
    fireEvent.click(view.container.querySelector('.connect-button')!);
    await screen.findByText('当前线路暂不可用，请切换其他线路后重试。');
    expect(screen.getByText('连接失败')).toBeTruthy();
    expect(screen.getByRole('button', { name: '恢复网络' })).toBeTruthy();
  });
});

describe('node switch', () => {
  it.each<[string, FakeState['running'], string[]]>([
    ['TUN', 'tun', ['Disconnect', 'Connect(n2)']],
    ['local proxy', 'local_proxy', ['StopLocalProxy', 'StartLocalProxy(n2)']],
  ])('from %s stops, then restarts the same kind with the new node', async (_name, running, expected) => {
    const view = await signedIn({ running, nodeId: 'n1' });
    await openNodes(view.container);
    await screen.findByText('当前已连接，点击其他节点将自动切换。');
    const mark = fake.actions().length;
    act(() => {
      nodeCard(view.container, '节点 n2').click();
      nodeCard(view.container, '节点 n2').click();
    });
    await screen.findByText('已切换到「节点 n2」。', { selector: '.node-switch-status' });
    expect(fake.actions().slice(mark)).toEqual(expected);
    expect((JSON.parse(localStorage.getItem(LAST_NODE_KEY)!) as { id: string }).id).toBe('n2');
  });

  it('a failed reconnect keeps the new node selected and shows the danger status', async () => {
    const view = await signedIn({ running: 'tun', nodeId: 'n1' });
    await openNodes(view.container);
    fake.handlers.Connect = () => Promise.reject('节点 n2 不可用');
    fireEvent.click(nodeCard(view.container, '节点 n2'));
    await screen.findByText('切换失败，请返回首页重试；如仍显示已连接，请先断开连接。');
    expect(screen.getByText('当前线路暂不可用，请切换其他线路后重试。')).toBeTruthy();
    expect(nodeCard(view.container, '节点 n2').classList.contains('is-selected')).toBe(true);
    expect((JSON.parse(localStorage.getItem(LAST_NODE_KEY)!) as { id: string }).id).toBe('n2');
  });

  it('while disconnected a click only selects; a disabled node is refused', async () => {
    const view = await signedIn();
    fake.state.nodes.push({ ...fake.state.nodes[0], id: 'n4', name: '节点 n4', enabled: false });
    fireEvent.click(screen.getAllByRole('button', { name: '更新订阅' })[0]);
    await openNodes(view.container);
    const mark = fake.actions().length;
    fireEvent.click(nodeCard(view.container, '节点 n3'));
    await screen.findByText('已选择「节点 n3」。');
    fireEvent.click(await waitFor(() => nodeCard(view.container, '节点 n4')));
    await screen.findByText('当前线路暂不可用，请切换其他线路后重试。');
    expect(fake.actions().slice(mark)).toEqual([]);
    expect(nodeCard(view.container, '节点 n3').classList.contains('is-selected')).toBe(true);
  });
});

describe('latency of every node', () => {
  const ok = (id: string, ms: number) => ({
    id,
    durationMs: ms,
    success: true,
    message: '测速成功',
    testedAt: '2026-12-18T10:00:00+08:00',
  });

  // One poll of the running test, on the fake clock.
  const poll = () =>
    act(async () => {
      await vi.advanceTimersByTimeAsync(LATENCY_POLL_MS);
    });

  it('runs without waiting, shows progress and fills the cards as results arrive', async () => {
    vi.useFakeTimers({ shouldAdvanceTime: true });
    const view = await signedIn({ running: 'tun', nodeId: 'n1' });
    await openNodes(view.container);
    const selectedSmall = nodeCard(view.container, '节点 n1').querySelector('small')?.textContent;
    let finish: (list: ReturnType<typeof ok>[]) => void = () => undefined;
    fake.handlers.TestNodeLatencies = () =>
      new Promise((resolve) => {
        fake.state.latencyRunning = true;
        finish = (list) => {
          fake.state.latencyRunning = false;
          resolve(list);
        };
      });
    fireEvent.click(screen.getByRole('button', { name: '全部测速' }));
    fake.state.latencies = [ok('n2', 420)];
    await poll();
    await screen.findByRole('button', { name: '测速中 1/3' });
    expect(nodeCard(view.container, '节点 n2').querySelector('.node-latency.is-slow')?.textContent).toBe('420 ms');

    fake.state.latencies = [
      ok('n2', 420),
      ok('n3', 90),
      { id: 'n1', durationMs: 0, success: false, message: facts.latency.timeout, testedAt: '' },
    ];
    act(() => finish(fake.state.latencies));
    await poll();
    await screen.findByRole('button', { name: '全部测速' });
    const n1 = nodeCard(view.container, '节点 n1');
    expect(n1.querySelector('.node-latency.is-bad')?.textContent).toBe('超时');
    expect(n1.title).toContain(facts.latency.timeout);
    // The selected card's own line from the TUN test is left as it was.
    expect(n1.querySelector('small')?.textContent).toBe(selectedSmall);
    expect(fake.actions().filter((a) => a.startsWith('TestNodeLatencies'))).toEqual(['TestNodeLatencies()']);
  });

  it('sorts within each section when asked, failures last', async () => {
    const nodes = ['a', 'b', 'c'].map((id) => makeNode(id, '稳定线路'));
    const view = await signedIn({
      nodes,
      latencies: [
        { id: 'a', durationMs: 0, success: false, message: '该线路使用 kcp 传输方式', testedAt: '' },
        ok('b', 300),
        ok('c', 40),
      ],
    });
    await openNodes(view.container);
    const names = () => [...view.container.querySelectorAll('.node-card strong')].map((e) => e.textContent);
    await waitFor(() => expect(view.container.querySelectorAll('.node-latency')).toHaveLength(3));
    expect(names()).toEqual(['节点 a', '节点 b', '节点 c']);
    fireEvent.click(screen.getByRole('button', { name: '按延迟排序' }));
    expect(names()).toEqual(['节点 c', '节点 b', '节点 a']);
    expect(nodeCard(view.container, '节点 a').querySelector('.node-latency')?.textContent).toBe('不支持');
  });

  it('re-sorts as results arrive but leaves the card under the pointer where it is', async () => {
    vi.useFakeTimers({ shouldAdvanceTime: true });
    const nodes = ['a', 'b', 'c'].map((id) => makeNode(id, '稳定线路'));
    const view = await signedIn({ nodes });
    await openNodes(view.container);
    const names = () => [...view.container.querySelectorAll('.node-card strong')].map((e) => e.textContent);
    fireEvent.click(screen.getByRole('button', { name: '按延迟排序' }));
    fake.state.latencyRunning = true;
    fake.handlers.TestNodeLatencies = () => new Promise(() => undefined);
    fireEvent.mouseEnter(nodeCard(view.container, '节点 a'));
    fireEvent.click(screen.getByRole('button', { name: '全部测速' }));
    fake.state.latencies = [ok('b', 300), ok('c', 40)];
    await poll();
    await screen.findByRole('button', { name: '测速中 2/3' });
    // c and b are measured and move ahead of the untested; a stays first under the pointer.
    expect(names()).toEqual(['节点 a', '节点 c', '节点 b']);
    fireEvent.mouseLeave(nodeCard(view.container, '节点 a'));
    expect(names()).toEqual(['节点 c', '节点 b', '节点 a']);
  });
});

describe('local proxy panel', () => {
  it.each([
    ['accepted', true, 'socks5://127.0.0.1:2081', '已复制 SOCKS5 代理地址'],
    ['refused', false, undefined, '复制失败，请手动选择代理地址。'],
  ])('copy %s', async (_name, accept, copied, shown) => {
    const written: string[] = [];
    Object.defineProperty(navigator, 'clipboard', {
      configurable: true,
      value: {
        writeText: (text: string) =>
          accept ? (written.push(text), Promise.resolve()) : Promise.reject(new Error('denied')),
      },
    });
    await signedIn();
    fireEvent.click(screen.getByRole('button', { name: /设置/ }));
    fireEvent.click(await screen.findByRole('button', { name: '复制 socks5 代理地址' }));
    await screen.findByText(shown);
    expect(written[0]).toBe(copied);
  });
});

describe('store', () => {
  it('drops an answer that arrives after the page was left', async () => {
    await signedIn();
    const pending: ((v: never) => void)[] = [];
    fake.handlers.GetStorePlans = () => new Promise((resolve) => pending.push(resolve));
    fireEvent.click(screen.getByRole('button', { name: /商店/ }));
    await screen.findByText('正在同步套餐...');
    fireEvent.click(screen.getByRole('button', { name: /首页/ }));
    fireEvent.click(screen.getByRole('button', { name: /商店/ }));
    expect(pending).toHaveLength(2);
    await act(async () => pending[0]([] as never));
    expect(screen.getByText('正在同步套餐...')).toBeTruthy();
    await act(async () => pending[1]([] as never));
    await screen.findByText('套餐信息同步失败，请前往官网购买。');
    expect(screen.getByRole('button', { name: '打开官网购买' })).toBeTruthy();
  });
});

describe('start at login', () => {
  const launch = () => screen.findByRole<HTMLInputElement>('switch', { name: '开机启动' });
  const connect = () => screen.getByRole<HTMLInputElement>('switch', { name: '启动时连接' });

  it('shows whether the entry exists each time the page opens, and connect-at-start needs it', async () => {
    await signedIn({ launchAtLogin: true });
    fireEvent.click(screen.getByRole('button', { name: /设置/ }));
    await waitFor(async () => expect((await launch()).checked).toBe(true));
    expect(connect().checked).toBe(false);
    expect(connect().disabled).toBe(false);
    fireEvent.click(connect());
    await waitFor(() => expect(connect().checked).toBe(true));
    expect(fake.state.connectAtStart).toBe(true);

    // The entry removed outside the program: the switch is off when the page opens again.
    fake.state.launchAtLogin = false;
    fireEvent.click(screen.getByRole('button', { name: /首页/ }));
    fireEvent.click(screen.getByRole('button', { name: /设置/ }));
    await waitFor(async () => expect((await launch()).checked).toBe(false));
    expect(connect().disabled).toBe(true);

    fireEvent.click(await launch());
    await waitFor(async () => expect((await launch()).checked).toBe(true));
    expect(fake.actions()).toContain('SetLaunchAtLogin(true)');
  });

  it('a refused change shows the back end’s sentence and the switch reads back', async () => {
    await signedIn();
    fake.handlers.SetLaunchAtLogin = () => Promise.reject('write autostart entry: permission denied');
    fireEvent.click(screen.getByRole('button', { name: /设置/ }));
    const s = await launch();
    await waitFor(() => expect(s.disabled).toBe(false));
    fireEvent.click(s);
    await screen.findByText('write autostart entry: permission denied');
    expect((await launch()).checked).toBe(false);
  });
});

describe('kill switch', () => {
  const BLOCKING = '断网保护已启用：VPN 已中断，直连流量已被阻止。';
  const toggle = () => screen.findByRole<HTMLInputElement>('switch', { name: '断网保护' });

  it('the settings row stores the choice and shows what the back end holds', async () => {
    await signedIn();
    fireEvent.click(screen.getByRole('button', { name: /设置/ }));
    await screen.findByText('VPN 意外中断时阻止网络直连，直到重新连接、断开连接或恢复网络。');
    const s = await toggle();
    await waitFor(() => expect(s.disabled).toBe(false));
    expect(s.checked).toBe(false);
    fireEvent.click(s);
    await waitFor(async () => expect((await toggle()).checked).toBe(true));
    expect(fake.state.killSwitch).toBe(true);
    expect(fake.actions()).toContain('SetKillSwitch(true)');

    fake.handlers.SetKillSwitch = () => Promise.reject('kill switch helper not found');
    fireEvent.click(await toggle());
    await screen.findByText('kill switch helper not found');
    expect((await toggle()).checked).toBe(true);
  });

  it('while the block stands without a tunnel, home says so with both ways out', async () => {
    await signedIn({ killSwitch: true, blocking: true });
    const notice = await screen.findByRole('alert');
    expect(notice.textContent).toContain(BLOCKING);

    fireEvent.click(within(notice).getByRole('button', { name: '恢复网络' }));
    await waitFor(() => expect(screen.queryByRole('alert')).toBeNull());
    expect(fake.actions()).toContain('RecoverNetwork');
  });

  it('reconnecting from the notice connects the selected node and the notice goes', async () => {
    await signedIn({ killSwitch: true, blocking: true });
    const notice = await screen.findByRole('alert');
    fireEvent.click(within(notice).getByRole('button', { name: '重新连接' }));
    await waitFor(() => expect(fake.state.running).toBe('tun'));
    expect(fake.actions().some((c) => c.startsWith('Connect('))).toBe(true);
    await waitFor(() => expect(screen.queryByRole('alert')).toBeNull());
  });
});

describe('a view built again after the host released it', () => {
  afterEach(() => window.history.replaceState({}, '', '/'));

  it.each([
    ['/?restore=1', 'settings'],
    ['/', 'home'],
  ])('at %s opens on the %s page', async (address, want) => {
    localStorage.setItem('zantrivola:page', 'settings');
    window.history.replaceState({}, '', address);
    const view = start({ loggedIn: true });
    await screen.findByRole('navigation', { name: '主导航' });
    await waitFor(() => expect(view.container.querySelector('.settings-panel, .current-node-name')).not.toBeNull());
    expect(view.container.querySelector('.settings-panel') !== null).toBe(want === 'settings');
  });

  it('remembers the page the user opens', async () => {
    await signedIn();
    fireEvent.click(screen.getByRole('button', { name: /设置/ }));
    expect(localStorage.getItem('zantrivola:page')).toBe('settings');
  });
});
