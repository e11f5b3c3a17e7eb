// A stand-in for the desktop host, for looking at the built page in an ordinary browser.
// Never shipped: preview.sh injects it ahead of the page's own script.
// Query parameters: signedin=1, page=nodes|account|store|settings, conn=tun|local, admin=0,
// fail=login|connect|plans, empty=nodes|plans.
(function () {
  const q = new URLSearchParams(location.search);
  const wait = (ms) => new Promise((r) => setTimeout(r, ms));
  const now = Math.floor(Date.now() / 1000);
  const node = (id, name, protocol, section, enabled = true) => ({
    id, name, protocol, server: '127.0.0.1', port: 443, section, rawExists: true, remark: '', enabled,
  });
  const nodes = q.get('empty') === 'nodes' ? [] : [
    node('a1b2c3d4e5f60718', '香港 HY2 01', 'hysteria2', '游戏线路'),
    node('b1b2c3d4e5f60718', '日本 HY2 02', 'hy2', '游戏线路'),
    node('c1b2c3d4e5f60718', '新加坡 Reality', 'vless', '安全线路'),
    node('d1b2c3d4e5f60718', '美国 VLESS WS', 'vless', '安全线路', false),
    node('e1b2c3d4e5f60718', '台湾 Trojan 01', 'trojan', '稳定线路'),
    node('f1b2c3d4e5f60718', '德国 Trojan 02', 'trojan', '稳定线路'),
    node('0a1b2c3d4e5f6071', '韩国 备用', 'tuic', '其他线路'),
  ];
  const emptyNode = { id: '', name: '', protocol: '', server: '', port: 0, section: '', rawExists: false, remark: '', enabled: false };
  const st = {
    loggedIn: q.get('signedin') === '1',
    email: 'alice@zantrivola.test',
    mode: 'global',
    running: q.get('conn') === 'tun' ? 'tun' : q.get('conn') === 'local' ? 'local_proxy' : '',
    node: nodes[0] || emptyNode,
    admin: q.get('admin') !== '0',
  };
  const session = () => ({ email: st.loggedIn ? st.email : '', loggedIn: st.loggedIn, savedAt: new Date().toISOString() });
  const subscribe = () => ({
    planName: '专业版 · 月付', statusText: '套餐有效', usedBytes: 38654705664, totalBytes: 214748364800,
    remainingBytes: 176093659136, usedText: '36.00 GB', totalText: '200.00 GB', remainingText: '164.00 GB',
    expiredAt: now + 86400 * 23 + 3600, expiredText: '2026-01-07 到期，剩余 24 天', resetDay: 8, resetText: '每月 8 日重置',
    subscribeUrlExists: true, hasActivePlan: true, isExpired: false, isTrafficExhausted: false, syncFailed: false,
    nodeSyncFailed: false, nodes, placeholder: false,
  });
  const lps = () => ({
    running: st.running === 'local_proxy', message: st.running === 'local_proxy' ? '本地代理已启动，当前未接管系统网络' : 'VPN 未连接',
    node: st.running === 'local_proxy' ? st.node : emptyNode, mixedAddress: '127.0.0.1:2080', socksAddress: '127.0.0.1:2081',
    httpAddress: '127.0.0.1:2082', tunEnabled: false, coreInstalled: true,
  });
  const tps = () => ({
    running: st.running === 'tun', message: st.running === 'tun' ? 'TUN 已连接，系统网络已接管。' : 'VPN 未连接',
    node: st.running === 'tun' ? st.node : emptyNode, tunEnabled: st.running === 'tun', coreInstalled: true, isAdmin: st.admin,
    checkPassed: st.running === 'tun',
  });
  const cs = () => {
    const state = st.running === 'tun' ? 'connected_tun' : st.running === 'local_proxy' ? 'connected_local' : 'disconnected';
    return {
      state, message: { connected_tun: '已连接，系统网络已接管', connected_local: '本地代理已启动，当前未接管系统网络', disconnected: '未连接' }[state],
      mode: st.running || undefined, running: state !== 'disconnected', node: st.running ? st.node : emptyNode,
      coreInstalled: true, isAdmin: st.admin, checkPassed: st.running === 'tun',
    };
  };
  const plans = [
    { id: 1, name: '入门版', groupName: '标准线路', transferText: '100 GB / 月', deviceLimitText: '3 台设备', priceText: '¥15.00 / 月', resetPriceText: '¥5.00 / 次', periodText: '月付', description: '适合日常浏览与轻度视频。', tags: ['全部线路', '不限速'], isAvailable: true, isRecommended: false },
    { id: 2, name: '专业版', groupName: '全部线路', transferText: '200 GB / 月', deviceLimitText: '5 台设备', priceText: '¥25.00 / 月', resetPriceText: '¥8.00 / 次', periodText: '月付', description: '游戏线路与安全线路全开，高峰期同样稳定。', tags: ['游戏加速', '专属客服', '不限速'], isAvailable: true, isRecommended: true },
    { id: 3, name: '家庭版', groupName: '全部线路', transferText: '500 GB / 季', deviceLimitText: '不限设备', priceText: '¥120.00 / 季', resetPriceText: '以购买页为准', periodText: '季付', description: '套餐详情以官网购买页为准', tags: [], isAvailable: false, isRecommended: false },
  ];
  const App = {
    Ping: async () => { await wait(120); return 'zantrivola VPN backend ready'; },
    AppInfo: async () => ({ name: 'zantrivola VPN', shortName: 'zantrivola', channel: 'Windows Beta', version: '0.1.0-beta', packageName: 'zantrivola-windows-beta-v0.1.0' }),
    Login: async (email, password) => {
      await wait(300);
      if (q.get('fail') === 'login' || !password) throw '账号或密码错误 password=' + password;
      st.loggedIn = true; st.email = email; return session();
    },
    CurrentSession: async () => session(),
    Logout: async () => { st.loggedIn = false; return null; },
    GetHomeSnapshot: async () => ({ session: session(), subscribe: subscribe(), demoMessage: 'zantrivola VPN backend ready' }),
    GetStorePlans: async () => {
      await wait(200);
      if (q.get('fail') === 'plans') throw 'request plans: Get "https://panel.test/api/v1/user/plan/fetch": dial tcp: i/o timeout';
      return q.get('empty') === 'plans' ? [] : plans;
    },
    GetProxyMode: async () => st.mode,
    SetProxyMode: async (m) => { if (st.running) throw '请先断开连接后切换代理模式。'; st.mode = m === 'rule' ? 'rule' : 'global'; return st.mode; },
    HideToTray: async () => null,
    StartLocalProxy: async (id) => { await wait(400); st.running = 'local_proxy'; st.node = nodes.find((n) => n.id === id) || emptyNode; return lps(); },
    StopLocalProxy: async () => { await wait(200); if (st.running === 'local_proxy') st.running = ''; return lps(); },
    LocalProxyStatus: async () => lps(),
    TestLocalProxy: async () => { await wait(300); return { success: true, statusCode: 204, durationMs: 187, message: '本地代理测试成功' }; },
    OpenProxyTestBrowser: async () => null,
    TunEnvironmentStatus: async () => ({ isAdmin: st.admin, canStart: st.admin, message: st.admin ? 'TUN 环境已就绪' : 'TUN 模式需要以管理员身份运行，请关闭客户端后右键以管理员身份运行。', coreInstalled: true }),
    TunProxyStatus: async () => tps(),
    ConnectionStatus: async () => cs(),
    Connect: async (id) => {
      await wait(900);
      if (q.get('fail') === 'connect') throw 'TUN 测试超时，请断开后重试或切换节点。';
      st.running = 'tun'; st.node = nodes.find((n) => n.id === id) || emptyNode;
      return Object.assign(cs(), { test: { success: true, statusCode: 204, durationMs: 312, message: 'TUN 连通性测试成功' } });
    },
    Disconnect: async () => { await wait(400); st.running = ''; return cs(); },
    TestTunConnectivity: async () => {
      await wait(300);
      return st.running === 'tun'
        ? { success: true, statusCode: 204, durationMs: 268, message: 'TUN 连通性测试成功' }
        : { success: false, statusCode: 0, durationMs: 0, message: 'TUN 未连接' };
    },
    RecoverNetwork: async () => { await wait(300); return { success: true, message: 'DNS 缓存已刷新，如网络仍异常请重启电脑。' }; },
  };
  window.zantrivola = {
    App,
    runtime: {
      WindowMinimise: () => console.log('[fake host] minimise'),
      WindowStartDrag: () => console.log('[fake host] drag'),
      BrowserOpenURL: (url) => console.log('[fake host] open ' + url),
    },
    texts: {
      clientLabel: 'Windows Client',
      channel: 'Windows Beta',
      channelNotice: '当前为 Windows Beta 测试版',
      needAdmin: '请右键以管理员身份运行 zantrivola VPN。',
      adminNotice: '请右键以管理员身份运行 zantrivola VPN，才能开启 TUN 全局接管。',
      coreMissing: '核心文件缺失，请重新解压完整测试包，确认 core\\sing-box.exe 存在。',
    },
  };
  // Walk to the requested page once the page has rendered, for screenshots without clicks.
  const page = q.get('page');
  const labels = { account: '个人中心', store: '商店', settings: '设置' };
  if (page) {
    const go = () => {
      let target = null;
      if (page === 'nodes') {
        target = Array.from(document.querySelectorAll('button')).find((b) => b.textContent.includes('切换节点'));
      } else {
        target = Array.from(document.querySelectorAll('.sidebar-link')).find((b) => b.textContent.includes(labels[page]));
      }
      if (target) target.click(); else setTimeout(go, 50);
    };
    window.addEventListener('load', () => setTimeout(go, 150));
  }
})();
