// The About screen: the product's name, version, years, author and
// description.

import { $ } from '../core/dom.js';

// The author row of the About tab.
const ABOUT_AUTHOR = 'Equipe Orvane';

export function setupAbout() {
  $('aboutAuthor').textContent = ABOUT_AUTHOR;
}
