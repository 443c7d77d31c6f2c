// The panel page. Loading the shared module installs the design tokens and connects the page to the
// native side, or to the in-browser simulation when it runs without the program.
import { startPanel } from './panel/page';

void startPanel();
