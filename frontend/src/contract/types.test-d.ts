// The page's record types and operation names, member for member against the contract file
// that the C++ suite writes (checked by the compiler under `vitest --typecheck`).
import { expectTypeOf, test } from 'vitest';
import type { OperationName, UncalledOperation } from '../lib/bridge';
import type * as T from '../lib/types';
import type contract from './contract.json';

type Records = (typeof contract)['records'];

test('every bound operation is wrapped or listed as uncalled, and nothing else', () => {
  expectTypeOf<OperationName | UncalledOperation>().toEqualTypeOf<keyof (typeof contract)['operations']>();
});

test('records carry the back end’s member names', () => {
  expectTypeOf<keyof T.Info>().toEqualTypeOf<keyof Records['Info']>();
  expectTypeOf<keyof T.Session>().toEqualTypeOf<keyof Records['Session']>();
  expectTypeOf<keyof T.VpnNode>().toEqualTypeOf<keyof Records['Node']>();
  expectTypeOf<keyof T.Subscription>().toEqualTypeOf<keyof Records['Subscription']>();
  expectTypeOf<keyof T.HomeSnapshot>().toEqualTypeOf<keyof Records['HomeSnapshot']>();
  expectTypeOf<keyof T.StorePlan>().toEqualTypeOf<keyof Records['StorePlan']>();
  expectTypeOf<keyof T.LocalProxyTestResult>().toEqualTypeOf<keyof Records['LocalProxyTestResult']>();
  expectTypeOf<keyof T.LocalProxyStatus>().toEqualTypeOf<keyof Records['LocalProxyStatus']>();
  expectTypeOf<keyof T.TunProxyStatus>().toEqualTypeOf<keyof Records['TunProxyStatus']>();
  expectTypeOf<keyof T.ConnectionStatus>().toEqualTypeOf<keyof Records['ConnectionStatus']>();
  expectTypeOf<keyof T.TunEnvironmentStatus>().toEqualTypeOf<keyof Records['TunEnvironmentStatus']>();
  expectTypeOf<keyof T.RuntimeStatus>().toEqualTypeOf<keyof Records['RuntimeStatus']>();
  expectTypeOf<keyof T.NetworkRecoveryResult>().toEqualTypeOf<keyof Records['NetworkRecoveryResult']>();
  expectTypeOf<keyof T.StartupSettings>().toEqualTypeOf<keyof Records['StartupSettings']>();
  expectTypeOf<keyof T.NodeLatency>().toEqualTypeOf<keyof Records['NodeLatency']>();
  expectTypeOf<keyof T.NodeLatencies>().toEqualTypeOf<keyof Records['NodeLatencies']>();
});
