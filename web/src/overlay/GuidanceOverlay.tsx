import { useLayoutEffect, useRef, useState } from 'react';
import type { GuideFrame, GuideItem } from '../shared/records';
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

/** How far a box must move so that it stays inside a span of `room`: 0 when it fits. */
function inside(start: number, size: number, room: number): number {
  return Math.max(0, Math.min(start, room - size)) - start;
}

/**
 * One message box: the technician's text is always drawn as text. The box is placed at
 * its item's point, then moved back by whatever would fall outside the overlay window
 * (a long message near the bottom or the right edge), measured once drawn.
 */
function GuideMessage({ item }: { item: GuideItem }) {
  const box = useRef<HTMLDivElement>(null);
  const [shift, setShift] = useState({ x: 0, y: 0 });
  useLayoutEffect(() => {
    const element = box.current;
    const layer = element?.offsetParent;
    if (!element || !(layer instanceof HTMLElement)) return undefined;
    const measure = () => {
      const room = layer.getBoundingClientRect();
      const size = element.getBoundingClientRect();
      const left = Math.min(item.x, 0.7) * room.width;
      const top = Math.min(item.y, 0.8) * room.height;
      const next = {
        x: Math.floor(inside(left, size.width, room.width)),
        y: Math.floor(inside(top, size.height, room.height)),
      };
      setShift((old) => (old.x === next.x && old.y === next.y ? old : next));
    };
    measure();
    window.addEventListener('resize', measure);
    return () => window.removeEventListener('resize', measure);
  }, [item.x, item.y, item.text, item.kind, item.step]);
  return (
    <div
      ref={box}
      className="guide-message"
      style={{
        left: pct(Math.min(item.x, 0.7)),
        top: pct(Math.min(item.y, 0.8)),
        transform: shift.x !== 0 || shift.y !== 0 ? `translate(${shift.x}px, ${shift.y}px)` : undefined,
      }}
    >
      {item.kind === 'STEP' ? <strong>{`Étape ${item.step ?? 1}`}</strong> : null}
      {item.text ?? ''}
    </div>
  );
}

/** The technician's indications of one frame, over the whole window. */
export function GuidanceOverlay({ frame }: { frame: GuideFrame }) {
  return (
    <div className="guidance-overlay" role="group" aria-label="Indications du technicien en mode Guide">
      <svg className="guide-drawing" width="100%" height="100%" aria-hidden="true">
        <defs>
          <marker id="tuvik-guide-arrow" markerWidth={8} markerHeight={8} refX={7} refY={4} orient="auto">
            <path d="M0,0 L8,4 L0,8 Z" fill="#2380ff" />
          </marker>
        </defs>
        {frame.items.map((item, index) => (
          <GuideShape key={`${index}:${item.id}`} item={item} />
        ))}
      </svg>
      {frame.items.map((item, index) =>
        item.kind === 'MESSAGE' || item.kind === 'STEP' ? <GuideMessage key={`${index}:${item.id}`} item={item} /> : null,
      )}
      <div className="guide-label">Tuvik vous guide · Vous gardez la main</div>
    </div>
  );
}
