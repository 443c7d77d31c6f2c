// What the panel's sections share: the page state, the bridge, and the rebuilds that one section
// asks of another. The page fills it in at start-up; the sections only import this module, so
// their imports run one way, from the page down to them.
import type { Bridge } from '../settings';
import type { AutoDetectStatus, IslandPrefs, SystemSnapshot } from '../types';
import type { PanelState } from './model';

export interface Panel {
  state: PanelState;
  bridge: Bridge;
  rebuildPill(): void;
  rebuildError(): void;
  rebuildDetect(): void;
  /** Takes a detection status the program answered and rebuilds "Automatic". */
  takeDetect(status: AutoDetectStatus): void;
  rebuildNotices(): void;
  /** Takes an island look the program answered while the section has none it could read. */
  takeIslandPrefs(prefs: IslandPrefs): void;
  applySnapshot(snapshot: SystemSnapshot, forcePermissionCards?: boolean): void;
}
