import { writable } from 'svelte/store';

// "all" or one release series; back to "all" at each opening of the page.
export const changelogFilter = writable('all');
