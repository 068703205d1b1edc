'use strict';
// Runs Qiniu's official Node SDK, unchanged, against plumex-devbucket: form upload, resumable
// v1 and v2 uploads, listing by prefix, batch delete, download. Exits 0 only when every check
// passed. The binary comes from PLUMEX_DEVBUCKET_BINARY; the SDK from "npm ci" in this folder.

const childProcess = require('child_process');
const fs = require('fs');
const http = require('http');
const os = require('os');
const path = require('path');

const ACCESS_KEY = 'AK_INTEROP_0123456789';
const SECRET_KEY = 'SK_INTEROP_abcdefghijklmnop';
const BUCKET = 'interop-bucket';
const F9M_SIZE = 9437307; // byte i = (7 i + 3) mod 256
const F9M_HASH = 'lnMmz8-683tv9QFgOmbr-DQuwrKr';
const HELLO_HASH = 'FiqubDXJT8-0FdvpX0CLnOke6Ebt';
const EMPTY_HASH = 'Fto5o-5ea0sNMlW_75VgGJCv2AcJ';

let failures = 0;

function check (name, passed, detail) {
    if (passed) {
        console.log(`ok   ${name}`);
    } else {
        failures += 1;
        console.log(`FAIL ${name}${detail === undefined ? '' : ': ' + JSON.stringify(detail)}`);
    }
}

function fatal (message) {
    console.error(`FAIL ${message}`);
    process.exit(1);
}

if (!fs.existsSync(path.join(__dirname, 'node_modules', 'qiniu'))) {
    fatal('the Qiniu SDK is not installed: run "npm ci --prefix tests/interop"');
}
const binary = process.env.PLUMEX_DEVBUCKET_BINARY;
if (!binary || !fs.existsSync(binary)) {
    fatal(`PLUMEX_DEVBUCKET_BINARY does not name the server binary (${binary})`);
}
const qiniu = require('qiniu');

function startServer (dataDir) {
    const server = childProcess.spawn(binary, [
        '--listen', '127.0.0.1:0', '--data', dataDir,
        '--account', `${ACCESS_KEY}:${SECRET_KEY}`, '--bucket', BUCKET, '--enable-admin'
    ], { stdio: ['ignore', 'pipe', 'inherit'] });
    return new Promise((resolve, reject) => {
        let output = '';
        server.stdout.on('data', chunk => {
            output += chunk;
            const match = /plumex-devbucket listening on http:\/\/127\.0\.0\.1:(\d+)\n/.exec(output);
            if (match) {
                resolve({ server, host: `127.0.0.1:${match[1]}` });
            }
        });
        server.on('exit', code => reject(new Error(`the server exited with ${code}`)));
    });
}

function httpGet (url) {
    return new Promise((resolve, reject) => {
        http.get(url, response => {
            const chunks = [];
            response.on('data', chunk => chunks.push(chunk));
            response.on('end', () => resolve({ status: response.statusCode, body: Buffer.concat(chunks) }));
        }).on('error', reject);
    });
}

function patternFile (dir) {
    const data = Buffer.alloc(F9M_SIZE);
    for (let i = 0; i < F9M_SIZE; i++) {
        data[i] = (7 * i + 3) & 0xff;
    }
    const file = path.join(dir, 'f9m.bin');
    fs.writeFileSync(file, data);
    return file;
}

async function resumable (config, token, key, file, version) {
    const progress = [];
    const putExtra = qiniu.resume_up.PutExtra.create(
        'f9m.bin', { 'x:a': '1' }, null, null, uploaded => progress.push(uploaded), null, version);
    const { data, resp } = await new qiniu.resume_up.ResumeUploader(config)
        .putFile(token, key, file, putExtra);
    return { data, status: resp.statusCode, progress };
}

async function listAll (bucketManager, prefix) {
    const keys = [];
    let marker = '';
    let pages = 0;
    do {
        const { data } = await bucketManager.listPrefix(BUCKET, { prefix, limit: 2, marker });
        keys.push(...data.items.map(item => item.key));
        marker = data.marker;
        pages += 1;
    } while (marker && pages < 100);
    return { keys: keys.sort(), pages };
}

async function run (host, workDir) {
    const endpoints = () => [new qiniu.httpc.Endpoint(host, { defaultScheme: 'http' })];
    const region = new qiniu.httpc.Region({
        regionId: 'local',
        services: { up: endpoints(), io: endpoints(), rs: endpoints(), rsf: endpoints(), api: endpoints(), uc: endpoints() }
    });
    const config = new qiniu.conf.Config({ useHttpsDomain: false, regionsProvider: region });
    const mac = new qiniu.auth.digest.Mac(ACCESS_KEY, SECRET_KEY);
    const token = new qiniu.rs.PutPolicy({ scope: BUCKET }).uploadToken(mac);
    const bucketManager = new qiniu.rs.BucketManager(mac, config);
    const file = patternFile(workDir);

    // Form upload: chunked body, crc32 after the file part.
    const form = await new qiniu.form_up.FormUploader(config)
        .put(token, 'interop/hello.txt', Buffer.from('hello world'), new qiniu.form_up.PutExtra());
    check('form upload', form.resp.statusCode === 200 && form.data.hash === HELLO_HASH &&
          form.data.key === 'interop/hello.txt', form.data);
    const downloaded = await httpGet(bucketManager.publicDownloadUrl(`http://${host}/dl/${BUCKET}`, 'interop/hello.txt'));
    check('download', downloaded.status === 200 && downloaded.body.toString() === 'hello world',
          downloaded.status);

    // Resumable v1 (mkblk + mkfile) and v2 (multipart) of a file over 4 MiB.
    const v1 = await resumable(config, token, 'interop/f9m-v1.bin', file, 'v1');
    check('resumable v1', v1.status === 200 && v1.data.hash === F9M_HASH && v1.data.key === 'interop/f9m-v1.bin', v1.data);
    check('resumable v1 progress', v1.progress[v1.progress.length - 1] === F9M_SIZE, v1.progress);
    const v2 = await resumable(config, token, 'interop/f9m-v2.bin', file, 'v2');
    check('resumable v2', v2.status === 200 && v2.data.hash === F9M_HASH && v2.data.key === 'interop/f9m-v2.bin', v2.data);
    const emptyFile = path.join(workDir, 'empty.bin');
    fs.writeFileSync(emptyFile, '');
    const empty = await resumable(config, token, 'interop/empty.bin', emptyFile, 'v1');
    check('resumable v1, empty file', empty.status === 200 && empty.data.hash === EMPTY_HASH, empty.data);

    // Option B: the SDK asks /v4/query for the hosts.
    qiniu.conf.UC_HOST = host;
    const queried = new qiniu.conf.Config({ useHttpsDomain: false, regionsQueryResultCachePath: null });
    const viaQuery = await new qiniu.form_up.FormUploader(queried)
        .put(token, 'interop/queried.txt', Buffer.from('hello world'), new qiniu.form_up.PutExtra());
    check('form upload with discovered hosts', viaQuery.resp.statusCode === 200 && viaQuery.data.hash === HELLO_HASH, viaQuery.data);

    const expected = ['interop/empty.bin', 'interop/f9m-v1.bin', 'interop/f9m-v2.bin', 'interop/hello.txt', 'interop/queried.txt'];
    const listed = await listAll(bucketManager, 'interop/');
    check('list by prefix, two per page', JSON.stringify(listed.keys) === JSON.stringify(expected) &&
          listed.pages === 3, listed);

    const stat = await bucketManager.stat(BUCKET, 'interop/f9m-v2.bin');
    check('stat', stat.resp.statusCode === 200 && stat.data.fsize === F9M_SIZE && stat.data.hash === F9M_HASH, stat.data);

    const operations = expected.map(key => qiniu.rs.deleteOp(BUCKET, key));
    const batch = await bucketManager.batch(operations);
    check('batch delete', batch.resp.statusCode === 200 && batch.data.length === expected.length &&
          batch.data.every(result => result.code === 200), batch.data);
    const again = await bucketManager.batch(operations.slice(0, 1));
    check('batch delete of a missing object', again.resp.statusCode === 298 && again.data[0].code === 612, again.data);
    const after = await listAll(bucketManager, 'interop/');
    check('nothing left', after.keys.length === 0, after.keys);

    // Every protocol the checks meant to use was used.
    const log = JSON.parse((await httpGet(`http://${host}/_admin/requests`)).body.toString());
    const routes = new Set(log.map(entry => entry.route));
    for (const route of ['form', 'mkblk', 'mkfile', 'v2-init', 'v2-part', 'v2-complete', 'query', 'list', 'stat', 'batch', 'download']) {
        check(`route ${route} used`, routes.has(route));
    }
}

async function main () {
    const workDir = fs.mkdtempSync(path.join(os.tmpdir(), 'plumex-interop-'));
    const timer = setTimeout(() => fatal('timed out'), 300000);
    const { server, host } = await startServer(path.join(workDir, 'data'));
    server.removeAllListeners('exit');
    try {
        await run(host, workDir);
    } catch (error) {
        check('SDK calls', false, String(error && error.stack ? error.stack : error));
    } finally {
        server.kill('SIGTERM');
        await new Promise(resolve => server.once('exit', resolve));
        clearTimeout(timer);
        fs.rmSync(workDir, { recursive: true, force: true });
    }
    console.log(failures === 0 ? 'all checks passed' : `${failures} check(s) failed`);
    process.exit(failures === 0 ? 0 : 1);
}

main().catch(error => fatal(String(error && error.stack ? error.stack : error)));
