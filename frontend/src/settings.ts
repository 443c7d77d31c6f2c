// The pages' shared module. Importing it, once per page, installs the design tokens, tests for the
// native back end, builds the in-browser simulation and reads the URL's sample data, in that order.
import { createBridge } from './bridge';
import { sampleSystemFor, sampleUpdateFor } from './sample-data';
import { createSimulatedBackend } from './simulation';
import { installDesignTokens } from './tokens';

export type * from './types';
export { DEFAULT_SETTINGS, DURATIONS, loadSettings, onSettingsSaved, saveSettings, SETTINGS_KEY } from './settings-record';
export type { Duration, Settings } from './settings-record';
export { escapeHtml, formatClock, unlockChord, unlockChordChips, unlockChordText } from './format';
export { DESIGN_TOKENS, buildTokenCss, installDesignTokens, timingMs } from './tokens';
export type { Bridge } from './bridge';
export type { SimulatedBackend } from './simulation';

installDesignTokens();

/** True when the page runs inside the native program's web view. */
export const hasBackend: boolean = typeof window !== 'undefined' && window.__QK_RUNTIME__ !== undefined;

export const simulatedBackend = createSimulatedBackend(!hasBackend);

const params = new URLSearchParams(typeof location === 'undefined' ? '' : location.search);
export const sampleSystem = sampleSystemFor(params);
export const sampleUpdate = sampleUpdateFor(params);

export const bridge = createBridge({ hasBackend, simulation: simulatedBackend, sampleSystem, sampleUpdate });
