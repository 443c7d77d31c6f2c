// Puts the sound module and the settings record within reach of the Chromium sound tests.
// With ?autoplay the page asks for two sounds by itself while it loads, before any user input.
import * as sound from '../../src/sound';
import { loadSettings, saveSettings } from '../../src/settings-record';

Object.assign(window, { qkSound: sound, qkSettings: { loadSettings, saveSettings } });

if (new URLSearchParams(location.search).has('autoplay')) {
  await sound.playTap();
  await sound.playPing();
  console.log('qk-autoplay-done');
}
document.body.dataset.ready = 'true';
