import { mount } from 'svelte';
import './styles/global.css';
import { connect } from './api/transport.js';
import { installContextMenuRule } from './frame/contextMenu.js';
import App from './frame/App.svelte';

installContextMenuRule(document);
const target = document.getElementById('app');
if (!target) throw new Error('missing #app');
mount(App, { target });
connect(globalThis);
