import { createRoot } from 'react-dom/client';
import { App } from './App';
import { askEarly } from './lib/bridge';
import './styles.css';

// The shell's start-up questions leave before the first render; its start-up takes the answers.
askEarly(['AppInfo', 'Ping', 'CurrentSession', 'GetProxyMode']);

createRoot(document.getElementById('root')!).render(<App />);
