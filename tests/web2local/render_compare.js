// Renders a page online and its offline copies in one Chromium and reports, for each copy,
// what a reader would miss: requests that left the disk (refused) or named a missing file,
// pictures that did not load, stylesheets that did not apply, fonts that failed, script errors,
// and the share of pixels that differ from the online page.
//
// node render_compare.js REQUEST.json, the file holding
//   {"groups": [{"online": URL, "copies": [PATH, ...]}, ...], "width": 1280, "height": 900}
// prints {"groups": [{"online": FACTS, "copies": [FACTS, ...]}, ...]} as JSON.
const playwright = require('playwright-core');
const { pathToFileURL } = require('url');

const request = JSON.parse(require('fs').readFileSync(process.argv[2], 'utf8'));
const width = request.width || 1280;
const height = request.height || 900;

(async () => {
  const browser = await playwright.chromium.launch({
    executablePath: '/usr/bin/chromium', headless: true,
    args: ['--headless', '--no-sandbox', '--disable-gpu', '--disable-background-networking',
      '--disable-component-update', '--disable-sync', '--no-first-run', '--allow-file-access-from-files'],
  });

  async function render(url, offline) {
    const page = await browser.newPage({ viewport: { width, height } });
    const refused = [];
    const failed = [];
    const errors = [];
    page.on('pageerror', (error) => errors.push(String(error.message || error)));
    page.on('requestfailed', (failure) => {
      const address = failure.url();
      if (!refused.includes(address)) failed.push(address);
    });
    // Offline, nothing but the disk; online, nothing beyond this machine (no machine here
    // reaches the internet, and waiting for it would only cost time).
    await page.route('**/*', (route) => {
      const address = route.request().url();
      const local = address.startsWith('file:') || address.startsWith('data:');
      const loopback = /^https?:\/\/(127\.[0-9.]+|localhost)(:[0-9]+)?\//.test(address);
      if (local || (!offline && loopback)) return route.continue();
      refused.push(address);
      return route.abort();
    });
    await page.goto(url, { waitUntil: 'load', timeout: 30000 });
    const facts = await page.evaluate(async () => {
      await Promise.all([...document.fonts].map((face) => face.load().catch(() => {})));
      await document.fonts.ready;
      await Promise.all([...document.images].map((image) => image.decode().catch(() => {})));
      // Each picture and stylesheet by its place in the page, so that the copy's can be set
      // against the online page's.
      const brokenImages = [...document.images]
        .map((image, index) => (image.getAttribute('src') && image.complete && image.naturalWidth === 0 ? index : -1))
        .filter((index) => index >= 0);
      const unloadedStylesheets = [...document.querySelectorAll('link[rel~="stylesheet"]')]
        .map((link, index) => (!link.disabled && !link.sheet && !/\balternate\b/i.test(link.rel) ? index : -1))
        .filter((index) => index >= 0);
      const failedFonts = [...new Set([...document.fonts].filter((face) => face.status === 'error').map((face) => face.family))];
      return { title: document.title, text: document.body ? document.body.innerText.length : 0,
        brokenImages, unloadedStylesheets, failedFonts };
    });
    await page.waitForTimeout(200);
    const png = (await page.screenshot({ fullPage: false })).toString('base64');
    await page.close();
    return { png, facts: { ...facts, refused, failed, errors } };
  }

  async function difference(a, b) {
    const page = await browser.newPage();
    const result = await page.evaluate(async ([first, second]) => {
      const load = (data) => new Promise((done) => {
        const image = new Image(); image.onload = () => done(image); image.src = 'data:image/png;base64,' + data;
      });
      const [x, y] = [await load(first), await load(second)];
      if (x.width !== y.width || x.height !== y.height) return 1;
      const pixels = (image) => {
        const canvas = document.createElement('canvas');
        canvas.width = image.width; canvas.height = image.height;
        const context = canvas.getContext('2d');
        context.drawImage(image, 0, 0);
        return context.getImageData(0, 0, image.width, image.height).data;
      };
      const [p, q] = [pixels(x), pixels(y)];
      let differing = 0;
      for (let index = 0; index < p.length; index += 4) {
        if (Math.abs(p[index] - q[index]) + Math.abs(p[index + 1] - q[index + 1]) +
            Math.abs(p[index + 2] - q[index + 2]) > 48) differing++;
      }
      return differing / (p.length / 4);
    }, [a, b]);
    await page.close();
    return result;
  }

  const report = { groups: [] };
  for (const group of request.groups) {
  const reference = await render(group.online, false);
  const result = { online: reference.facts, copies: [] };
  report.groups.push(result);
  for (const copy of group.copies) {
    try {
      const rendered = await render(pathToFileURL(copy).href, true);
      const facts = rendered.facts;
      // What the copy misses that the online page has: a request refused offline that succeeded
      // online, a local file not found, and pictures, stylesheets and fonts that loaded online.
      const online = reference.facts;
      const failedOnline = new Set([...online.refused, ...online.failed]);
      const notOnline = (list, onlineList) => list.filter((item) => !onlineList.includes(item));
      facts.missingRequests = [...facts.refused.filter((address) => !failedOnline.has(address)), ...facts.failed];
      facts.missingImages = notOnline(facts.brokenImages, online.brokenImages);
      facts.missingStylesheets = notOnline(facts.unloadedStylesheets, online.unloadedStylesheets);
      facts.missingFonts = notOnline(facts.failedFonts, online.failedFonts);
      facts.newErrors = notOnline(facts.errors, online.errors);
      facts.missing = facts.missingRequests.length + facts.missingImages.length +
        facts.missingStylesheets.length + facts.missingFonts.length;
      facts.pixelDifference = await difference(reference.png, rendered.png);
      result.copies.push(facts);
    } catch (error) {
      result.copies.push({ error: String(error && error.message || error), missing: -1, pixelDifference: 1 });
    }
  }
  }
  process.stdout.write(JSON.stringify(report));
  await browser.close();
})().catch((error) => { console.error(String(error && error.stack || error)); process.exit(1); });
