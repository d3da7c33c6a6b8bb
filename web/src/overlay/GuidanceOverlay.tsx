import { useEffect, useLayoutEffect, useRef, useState } from 'react';
import type { GuideFrame, GuideItem } from '../shared/records';
import { placeBox, type Rect } from './messageLayout';
import './overlay.css';

const BLUE = '#2680ff';

function pct(fraction: number): string {
  return `${fraction * 100}%`;
}

function endOf(item: GuideItem): { ex: number; ey: number } {
  return { ex: item.endX ?? item.x, ey: item.endY ?? item.y };
}

/** The vector shape of one item; messages and steps have none. */
export function GuideShape({ item }: { item: GuideItem }) {
  switch (item.kind) {
    case 'POINTER':
      return (
        <svg x={pct(item.x)} y={pct(item.y)} width={40} height={48} overflow="visible" data-kind="POINTER">
          <circle cx={0} cy={0} r={25} fill={BLUE} fillOpacity={0.16} />
          <path d="M0 0 L4 25 L11 18 L18 29 L24 25 L17 14 L27 12 Z" fill="#237aff" stroke="white" strokeWidth={2.5} />
        </svg>
      );
    case 'HALO':
    case 'VISUAL_CLICK':
      return (
        <circle
          data-kind={item.kind}
          cx={pct(item.x)}
          cy={pct(item.y)}
          r={item.kind === 'HALO' ? 32 : 19}
          fill={BLUE}
          fillOpacity={0.13}
          stroke={BLUE}
          strokeWidth={3}
        />
      );
    case 'ARROW': {
      const { ex, ey } = endOf(item);
      return (
        <line
          data-kind="ARROW"
          x1={pct(item.x)}
          y1={pct(item.y)}
          x2={pct(ex)}
          y2={pct(ey)}
          stroke={BLUE}
          strokeWidth={4}
          markerEnd="url(#tuvik-guide-arrow)"
        />
      );
    }
    case 'RECTANGLE': {
      const { ex, ey } = endOf(item);
      return (
        <rect
          data-kind="RECTANGLE"
          x={pct(Math.min(item.x, ex))}
          y={pct(Math.min(item.y, ey))}
          width={pct(Math.abs(ex - item.x))}
          height={pct(Math.abs(ey - item.y))}
          rx={8}
          fill={BLUE}
          fillOpacity={0.08}
          stroke={BLUE}
          strokeWidth={3}
        />
      );
    }
    default:
      return null;
  }
}

/** The type sizes a message box steps down through when it finds no room (overlay.css). */
const FIT_LEVELS = 3;

function rectOf(element: Element): Rect {
  const r = element.getBoundingClientRect();
  return { left: r.left, top: r.top, width: r.width, height: r.height };
}

/**
 * Places every message box of the layer (imperatively, before the paint): each as near its
 * item's point as the window, the label and the boxes before it allow, smaller when it finds no
 * room, cut with an ellipsis only as the last resort.
 */
function layoutMessages(layer: HTMLElement): void {
  const room = { width: layer.clientWidth, height: layer.clientHeight };
  const obstacles: Rect[] = [];
  const label = layer.querySelector('.guide-label');
  if (label) obstacles.push(rectOf(label));
  for (const box of layer.querySelectorAll<HTMLElement>('.guide-message')) {
    const text = box.querySelector<HTMLElement>('.guide-text');
    const anchor = { left: Number(box.dataset.left) * room.width, top: Number(box.dataset.top) * room.height };
    box.style.transform = '';
    if (text) text.style.webkitLineClamp = '';
    text?.classList.remove('guide-text-cut');
    let placed: Rect | null = null;
    for (let fit = 0; fit < FIT_LEVELS && !placed; fit++) {
      box.dataset.fit = String(fit);
      const size = rectOf(box);
      placed = placeBox(anchor, size.width, size.height, room, obstacles);
    }
    if (!placed && text) {
      const lineHeight = parseFloat(getComputedStyle(text).lineHeight) || 19;
      text.classList.add('guide-text-cut');
      for (let lines = Math.floor(rectOf(text).height / lineHeight) - 1; lines >= 1 && !placed; lines--) {
        text.style.webkitLineClamp = String(lines);
        const size = rectOf(box);
        placed = placeBox(anchor, size.width, size.height, room, obstacles);
      }
    }
    const size = rectOf(box);
    placed ??= {
      left: Math.max(0, Math.min(anchor.left, room.width - size.width)),
      top: Math.max(0, Math.min(anchor.top, room.height - size.height)),
      width: size.width,
      height: size.height,
    };
    // Whole pixels (sharp text), rounded away from the edge the box was moved from.
    const whole = (shift: number) => (shift < 0 ? Math.floor(shift) : Math.ceil(shift));
    const dx = whole(placed.left - anchor.left);
    const dy = whole(placed.top - anchor.top);
    if (dx !== 0 || dy !== 0) box.style.transform = `translate(${dx}px, ${dy}px)`;
    obstacles.push({ ...placed, left: anchor.left + dx, top: anchor.top + dy });
  }
}

/** Runs once the next frame has been painted: a task queued from the frame's callback runs after it. */
function afterNextPaint(run: () => void): () => void {
  let timer: ReturnType<typeof setTimeout> | undefined;
  if (typeof requestAnimationFrame !== 'function') {
    timer = setTimeout(run, 0);
    return () => clearTimeout(timer);
  }
  const frame = requestAnimationFrame(() => {
    timer = setTimeout(run, 0);
  });
  return () => {
    cancelAnimationFrame(frame);
    if (timer !== undefined) clearTimeout(timer);
  };
}

/** One message box: the technician's text, always drawn as text, placed by layoutMessages. */
function GuideMessage({ item }: { item: GuideItem }) {
  return (
    <div
      className="guide-message"
      data-left={Math.min(item.x, 0.7)}
      data-top={Math.min(item.y, 0.8)}
      style={{ left: pct(Math.min(item.x, 0.7)), top: pct(Math.min(item.y, 0.8)) }}
    >
      {item.kind === 'STEP' ? <strong>{`Étape ${item.step ?? 1}`}</strong> : null}
      <span className="guide-text">{item.text ?? ''}</span>
    </div>
  );
}

/**
 * The technician's indications of one frame, over the whole window. Once they are painted, and
 * again at every `paintRequest` and after every resize, `onPainted` tells the page's owner.
 * Without a frame the layer stays, empty: a frame that comes or goes repaints its own items
 * only, never the whole window (which, on a large monitor, costs the page and the program a
 * full picture each time).
 */
export function GuidanceOverlay({
  frame,
  paintRequest = 0,
  onPainted,
}: {
  frame: GuideFrame | null;
  paintRequest?: number;
  onPainted?: () => void;
}) {
  const layer = useRef<HTMLDivElement>(null);
  const [size, setSize] = useState(0);
  useEffect(() => {
    const resized = () => setSize((n) => n + 1);
    window.addEventListener('resize', resized);
    return () => window.removeEventListener('resize', resized);
  }, []);
  useLayoutEffect(() => {
    if (frame && layer.current) layoutMessages(layer.current);
  }, [frame, size]);
  useEffect(() => {
    if (!frame || !onPainted) return undefined;
    return afterNextPaint(() => {
      if (layer.current) onPainted();
    });
  }, [frame, size, paintRequest, onPainted]);
  const items = frame?.items ?? [];
  return (
    <div
      ref={layer}
      className="guidance-overlay"
      role={frame ? 'group' : undefined}
      aria-label={frame ? 'Indications du technicien en mode Guide' : undefined}
    >
      <svg className="guide-drawing" width="100%" height="100%" aria-hidden="true">
        <defs>
          <marker id="tuvik-guide-arrow" markerWidth={8} markerHeight={8} refX={7} refY={4} orient="auto">
            <path d="M0,0 L8,4 L0,8 Z" fill="#2380ff" />
          </marker>
        </defs>
        {items.map((item, index) => (
          <GuideShape key={`${index}:${item.id}`} item={item} />
        ))}
      </svg>
      {items.map((item, index) =>
        item.kind === 'MESSAGE' || item.kind === 'STEP' ? <GuideMessage key={`${index}:${item.id}`} item={item} /> : null,
      )}
      {frame ? <div className="guide-label">Tuvik vous guide · Vous gardez la main</div> : null}
    </div>
  );
}
