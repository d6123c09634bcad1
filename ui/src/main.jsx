import App from './components/App.jsx';
import { fit } from './lib/fit.js';

ReactDOM.createRoot(document.getElementById('root')).render(<App />);

const refit = () => fit(window);
window.addEventListener('resize', refit);
window.addEventListener('load', refit);
if (document.fonts && document.fonts.ready)
    document.fonts.ready.then(refit);
requestAnimationFrame(refit);
setTimeout(refit, 60);
setTimeout(refit, 300);
