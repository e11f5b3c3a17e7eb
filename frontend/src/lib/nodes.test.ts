import { describe, expect, it } from 'vitest';
import { groupNodesBySection, latencyText } from './nodes';
import { makeNode } from '../test/fakeBridge';

const summary = (nodes: ReturnType<typeof makeNode>[]) =>
  groupNodesBySection(nodes).map((g) => [g.section, g.nodes.map((n) => n.id)]);

describe('groupNodesBySection', () => {
  it.each([
    ['no nodes', [], []],
    [
      'ranked sections, unknown ones after 其他线路 in first-seen order, empty section joins 其他线路',
      [
        makeNode('1', '其他线路'),
        makeNode('2', '实验线路'),
        makeNode('3', '游戏线路'),
        makeNode('4', ''),
        makeNode('5', '备用'),
        makeNode('6', '实验线路'),
      ],
      [
        ['游戏线路', ['3']],
        ['其他线路', ['1', '4']],
        ['实验线路', ['2', '6']],
        ['备用', ['5']],
      ],
    ],
    [
      'all four ranks, reversed input',
      [
        makeNode('a', '其他线路'),
        makeNode('b', '稳定线路'),
        makeNode('c', '安全线路'),
        makeNode('d', '游戏线路'),
        makeNode('e', '稳定线路'),
      ],
      [
        ['游戏线路', ['d']],
        ['安全线路', ['c']],
        ['稳定线路', ['b', 'e']],
        ['其他线路', ['a']],
      ],
    ],
  ])('%s', (_name, nodes, expected) => {
    expect(summary(nodes)).toEqual(expected);
  });
});

describe('latencyText', () => {
  it.each([
    ['no test', null, undefined],
    ['duration wins', { success: false, statusCode: 0, durationMs: 8000, message: '' }, '8000ms'],
    ['success without duration', { success: true, statusCode: 204, durationMs: 0, message: '' }, '可用'],
    ['failure without duration', { success: false, statusCode: 0, durationMs: 0, message: '' }, '失败'],
  ])('%s', (_name, test, expected) => {
    expect(latencyText(test)).toBe(expected);
  });
});
