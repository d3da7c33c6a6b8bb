// The video viewer negotiated for real inside Chromium: a second peer connection in
// the same page plays the client, sending a canvas as its screen, and an in-page
// channel carries the signals both ways.
import type { Browser, Page } from 'playwright-core';
import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import { launchChromium } from './browser';
import { videoViewerScript } from './videoViewerScript';

let browser: Browser;
let script: string;

beforeAll(async () => {
  [script, browser] = await Promise.all([
    videoViewerScript(),
    launchChromium(),
  ]);
});

afterAll(async () => {
  await browser?.close();
});

/** Sets up the client side, the channel and the viewer in the page, as `window.harness`. */
function installHarness() {
  type Msg = Record<string, unknown>;
  const w = window as unknown as Record<string, any>;
  const states: string[] = [];
  const waiters: Array<{ state: string; resolve: () => void }> = [];
  const session = 'session-e2e';
  const connection = 'connection-e2e';
  let sequence = 0;
  const published: string[] = [];
  let deliver: ((message: unknown) => void) | null = null;

  // The client: a canvas that keeps changing, sent by its own peer connection.
  const canvas = document.createElement('canvas');
  canvas.width = 320;
  canvas.height = 180;
  const paint = canvas.getContext('2d')!;
  let tick = 0;
  const painter = setInterval(() => {
    tick += 1;
    paint.fillStyle = tick % 2 ? '#165ee2' : '#15253d';
    paint.fillRect(0, 0, 320, 180);
  }, 50);
  const client = new RTCPeerConnection();
  const screen = canvas.captureStream(20);
  for (const track of screen.getTracks()) client.addTrack(track, screen);
  const toViewer = (message: Msg) =>
    queueMicrotask(() => deliver?.({ sessionId: session, connectionId: connection, sequence: sequence++, ...message }));
  client.onicecandidate = (event) => {
    if (event.candidate) toViewer({ kind: 'ICE', candidate: event.candidate.toJSON() });
  };
  const offer = async (iceRestart = false) => {
    const description = await client.createOffer({ iceRestart });
    await client.setLocalDescription(description);
    toViewer({ kind: 'OFFER', sdp: description.sdp });
  };

  const transport = {
    lease: async (sessionId: string) => ({
      sessionId,
      connectionId: connection,
      expiresAt: new Date(Date.now() + 120_000).toISOString(),
      iceServers: [],
    }),
    publish: async (message: Msg) => {
      published.push(message.kind as string);
      if (client.signalingState === 'closed') return;
      if (message.kind === 'ANSWER') await client.setRemoteDescription({ type: 'answer', sdp: message.sdp as string });
      if (message.kind === 'ICE') await client.addIceCandidate(message.candidate as RTCIceCandidateInit);
    },
    subscribe: (_lease: unknown, onMessage: (message: unknown) => void) => {
      deliver = onMessage;
      void offer();
      return () => {
        deliver = null;
      };
    },
  };

  const video = document.createElement('video');
  video.muted = true;
  video.autoplay = true;
  document.body.append(video);
  const viewer = new w.KadrelVideo.RemoteVideoViewer({
    transport,
    permitted: () => true,
    onStream: (stream: MediaStream | null) => {
      video.srcObject = stream;
    },
    onState: (state: string) => {
      states.push(state);
      for (const waiter of waiters.filter((x) => x.state === state)) waiter.resolve();
    },
  });
  w.harness = {
    states,
    published,
    start: () => viewer.start(session),
    stop: () => viewer.stop(),
    reached: (state: string) =>
      states.includes(state) ? Promise.resolve() : new Promise<void>((resolve) => waiters.push({ state, resolve })),
    frames: () =>
      new Promise<number>((resolve) => {
        const check = () => (video.videoWidth > 0 ? resolve(video.videoWidth) : video.requestVideoFrameCallback(check));
        check();
      }),
    dropClient: () => {
      client.close();
      clearInterval(painter);
    },
  };
}

async function openHarness(): Promise<Page> {
  const page = await browser.newPage();
  await page.goto('about:blank');
  await page.addScriptTag({ content: script });
  await page.evaluate(installHarness);
  return page;
}

describe('remote video viewer in Chromium', () => {
  it('connects, shows the video, reconnects after a drop and stops', async () => {
    const page = await openHarness();
    await page.evaluate(() => (window as any).harness.start());
    await page.evaluate(() => (window as any).harness.reached('CONNECTED'));
    expect(await page.evaluate(() => (window as any).harness.frames())).toBe(320);

    await page.evaluate(() => (window as any).harness.dropClient());
    await page.evaluate(() => (window as any).harness.reached('RECONNECTING'));
    await page.evaluate(() => (window as any).harness.stop());
    expect(await page.evaluate(() => (window as any).harness.states)).toEqual([
      'CONNECTING',
      'CONNECTED',
      'RECONNECTING',
      'STOPPED',
    ]);
    const published: string[] = await page.evaluate(() => (window as any).harness.published);
    expect(published[0]).toBe('ANSWER');
    expect(published).toContain('ICE');
    expect(published.at(-1)).toBe('RESTART');
    await page.close();
  });
});
